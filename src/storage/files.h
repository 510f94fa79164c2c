#pragma once
// File helpers of the store (internal). Errors carry the operating system's
// reason after the operation and the path ("open /x/config.json: ...").

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvane::storage::files {

// Reads a whole file; a file larger than maxBytes is refused (a hostile or
// corrupt file must not exhaust memory).
Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes = UINT64_MAX);
// Writes the data to a fresh temporary file beside `path` (flushed to disk,
// owner read-write, others read) and returns the temporary file's path; the
// target itself is not touched. CommitTemp then moves it into place.
Result<std::string> WriteTemp(const std::string& path, std::string_view data);
// Renames the temporary file onto `path`; on failure the temporary file is
// removed.
Result<void> CommitTemp(const std::string& tmp, const std::string& path);
// WriteTemp followed by CommitTemp: a crash leaves either the old or the new
// content, never a half-written file.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data);
// Creates the folder and its missing parents (owner rwx, others r-x).
Result<void> EnsureDir(const std::string& path);
// Fails when no file can be created in the folder.
Result<void> CheckWritable(const std::string& dir);
// Best effort; failures are ignored by design of the callers.
void RemoveFile(const std::string& path);
void RemoveAll(const std::string& path);
// Removes the folder only when it is empty.
void RemoveDirIfEmpty(const std::string& path);
// True for names WriteTemp gives its temporary files.
bool IsTempName(std::string_view name);
std::string Join(const std::string& dir, std::string_view name);
// A name that is safe as one path component on every platform and can never
// leave its folder: 1 to 128 characters of ASCII letters, digits, "_", "-"
// and ".", not starting with "." and not a reserved device name of Windows.
// Ids that come from files or clients are used in paths only in this form.
bool IsSafeName(std::string_view name);

}  // namespace tolvane::storage::files
