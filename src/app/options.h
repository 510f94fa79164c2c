#pragma once
// The hub's command line: single or double dash, "-x=v" and "-x v" for
// texts, switches as "-x" (or "-x=true|false").

#include <string>
#include <vector>

namespace tolvane::app {

struct Options {
  std::string Listen;
  std::string Remote;
  std::string Data;
  bool Portable = false;
  bool Service = false;
  bool Web = false;
  bool Headless = false;
  bool Demo = false;
  bool Version = false;
};

struct ParseOutcome {
  enum Kind { Run, Help, Bad } kind = Run;
  Options opts;
  std::string error;  // for Bad: the first line to print
};

// Parses the arguments after the program name.
ParseOutcome ParseOptions(const std::vector<std::string>& args);
// The list of options with their help texts.
std::string Usage(const std::string& program);

}  // namespace tolvane::app
