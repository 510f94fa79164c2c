#pragma once
// The first (or updated) config.json of a service installation.

#include <string>

namespace tolvane::installer {

// Reads dataDir/config.json leniently (invalid JSON gives nothing, a member
// of the wrong type is skipped), sets the default hub name when it is
// empty, listenAddr to 0.0.0.0:<port>, replaces a PIN with its verifier
// when one is given, normalises the default settings and writes the file
// back (0644). Failures are silent: the hub starts with defaults then.
void SeedHubConfig(const std::string& dataDir, int port, const std::string& accessPIN, const std::string& adminPIN);

}  // namespace tolvane::installer
