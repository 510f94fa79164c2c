#pragma once
// The hub program the installer carries (gzip, made at build time) and the
// file operations that put it and the uninstaller copy in place.

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace tolvane::installer {

// Unpacks gzip bytes to dest through dest + ".new" (permission 0755), with
// the gzip trailer (CRC-32, length) checked, then renames it over dest.
// Gives the number of bytes written; on any failure no ".new" file is left.
Result<uint64_t> ExtractGzipBytes(std::span<const uint8_t> gz, const std::string& dest);
// The embedded hub program to dest.
Result<uint64_t> ExtractEmbeddedHubExe(std::span<const uint8_t> payload, const std::string& dest);
// Copies src over dest (created or truncated, permission 0755).
Result<void> CopyFile(const std::string& src, const std::string& dest);

// Whether the two paths name the same file; on Windows without regard to
// case.
bool SamePathText(const std::string& a, const std::string& b);

}  // namespace tolvane::installer
