#pragma once
// The machine's own network addresses.

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::platform {

// The private IPv4 addresses (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16) of
// the interfaces that are up, loopback interfaces excluded, as dotted text
// in interface order and address order (duplicates kept); empty when the
// interfaces cannot be listed.
std::vector<std::string> LocalIPv4Addresses();

// True for an address (host byte order) in one of the three private ranges.
bool IsPrivateIPv4(uint32_t addr);

}  // namespace tolvane::platform
