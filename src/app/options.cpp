/*
 * Turns the argument list into an Options value by looking each name up in one static table, which
 * also produces the usage text; help is the exception and is matched by name. Parsing runs left to
 * right and ends at the first error, help request or non-option. A repeated option overwrites its
 * earlier value.
 */
#include "app/options.h"

#include <fmt/format.h>

namespace tolvane::app {
namespace {

// One option row. isSwitch decides which member pointer ParseOptions writes through, without a
// null check, so a switch must set flag and a text option must set text.
struct Spec {
  const char* name;
  bool isSwitch;
  const char* help;
  std::string Options::* text;
  bool Options::* flag;
};

const Spec kSpecs[] = {
    {"data", false, "Custom directory for config and scanned documents", &Options::Data, nullptr},
    {"demo", true, "Enable simulated scanners for testing the shared queue without hardware", nullptr, &Options::Demo},
    {"headless", true, "Run Hub server in background without opening a UI window", nullptr, &Options::Headless},
    {"listen", false, "Network address for Shared Scan Queue Hub (default from config or 0.0.0.0:8787)",
     &Options::Listen, nullptr},
    {"portable", true, "Force portable mode (store data next to executable in ./data)", nullptr, &Options::Portable},
    {"remote", false, "Connect desktop UI directly to a remote Tolvane Hub URL (e.g. http://192.168.1.10:8787)",
     &Options::Remote, nullptr},
    {"service", true, "Run as Windows Service (TolvaneHub)", nullptr, &Options::Service},
    {"version", true, "Print version and exit", nullptr, &Options::Version},
    {"web", true, "Open UI in default browser instead of native WebView2 window", nullptr, &Options::Web},
};

bool parseBool(const std::string& v, bool& out) {
  static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto* y : yes)
    if (v == y) return out = true, true;
  for (auto* n : no)
    if (v == n) return out = false, true;
  return false;
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    if (a == "--") break;
    // Strips one or two dashes, so "-web" and "--web" both give "web"; a third dash or a leading
    // '=' fails the check below.
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.kind = ParseOutcome::Bad;
      r.error = fmt::format("bad flag syntax: {}", a);
      return r;
    }
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      r.kind = ParseOutcome::Help;
      return r;
    }
    const Spec* spec = nullptr;
    for (auto& s : kSpecs)
      if (name == s.name) spec = &s;
    if (!spec) {
      r.kind = ParseOutcome::Bad;
      r.error = fmt::format("flag provided but not defined: -{}", name);
      return r;
    }
    if (spec->isSwitch) {
      // A bare switch means true and never takes the next argument: "-web false" sets Web, then
      // parsing ends at "false" as a non-option.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        r.kind = ParseOutcome::Bad;
        r.error = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
        return r;
      }
      r.opts.*(spec->flag) = v;
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          r.kind = ParseOutcome::Bad;
          r.error = fmt::format("flag needs an argument: -{}", name);
          return r;
        }
        // The next argument is taken whatever it looks like, so "-data -web" stores "-web" in
        // Data; advancing i keeps it from being parsed as an option too.
        value = args[++i];
      }
      r.opts.*(spec->text) = value;
    }
  }
  return r;
}

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (auto& s : kSpecs) {
    out += fmt::format("  -{}{}\n    \t{}\n", s.name, s.isSwitch ? "" : " string", s.help);
  }
  return out;
}

}  // namespace tolvane::app
