#pragma once
// Starting other programs: with their window hidden on Windows, waiting for
// them with their output captured, or detached.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tolvane::platform {

struct ProcessResult {
  int ExitCode = -1;
  std::string Output;  // standard output and standard error together
};

struct RunOptions {
  // Ended (killed) after this long; the result is then an error.
  std::optional<std::chrono::milliseconds> Timeout;
  // Output beyond this many bytes is read and dropped.
  size_t MaxOutput = 4 << 20;
};

// Runs program (a path, or a name looked up on the search path only, never
// in the current folder; ".exe" may be left off on Windows) with args and
// waits for it. Standard input is empty; on Windows no window shows. An
// error only when it cannot be started or timed out (the timeout also ends
// what it started); a non-zero exit code is a result like any other. The
// run is over when the program exits, even if something it started still
// holds the output open.
Result<ProcessResult> RunHidden(const std::string& program, const std::vector<std::string>& args,
                                const RunOptions& opts = {});

// Starts program with args and does not wait for it; it outlives this
// process (its own session on POSIX, out of this process's job where
// Windows allows it). No console; its windows show as usual. An error when
// it cannot be started (a missing program included).
Result<void> StartDetached(const std::string& program, const std::vector<std::string>& args);

// One argument quoted for a Windows command line the way CommandLineToArgvW
// reads it back (plain text functions, usable and testable everywhere).
std::string QuoteWindowsArg(const std::string& arg);
// The whole command line: each part quoted with QuoteWindowsArg, joined by
// spaces.
std::string BuildWindowsCommandLine(const std::vector<std::string>& parts);

}  // namespace tolvane::platform
