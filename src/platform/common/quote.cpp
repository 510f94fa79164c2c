#include "platform/process.h"

namespace tolvane::platform {

// The rules CommandLineToArgvW (and the C runtime) read arguments by:
// white space separates arguments unless inside quotes; 2n backslashes
// before a quote become n backslashes and the quote opens or closes;
// 2n+1 backslashes before a quote become n backslashes and a literal
// quote; backslashes not before a quote are literal.
std::string QuoteWindowsArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The backslashes before it doubled, plus one escaping the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it stays one.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string BuildWindowsCommandLine(const std::vector<std::string>& parts) {
  std::string line;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) line += ' ';
    line += QuoteWindowsArg(parts[i]);
  }
  return line;
}

}  // namespace tolvane::platform
