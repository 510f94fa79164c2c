#pragma once
// Operating-system facts the hub reads: environment variables, the running
// program's file, the user's home and temporary folders.

#include <string>

namespace tolvane::platform {

// The variable's value, empty when unset.
std::string GetEnv(const char* name);
// Full path of the running program file (empty when unknown).
std::string ExecutablePath();
// The current user's home folder (empty when unknown).
std::string HomeDir();
// The system's temporary folder.
std::string TempDir();

}  // namespace tolvane::platform
