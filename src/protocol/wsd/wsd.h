#pragma once
// WS-Discovery pieces shared by the WSD probe and LAN discovery: the Probe
// message and the reader of the device addresses a ProbeMatch carries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::protocol {

// WS-Discovery listens on this UDP port (unicast probes and the multicast group).
inline constexpr uint16_t kWSDiscoveryPort = 3702;
// The WS-Discovery multicast group.
inline constexpr const char* kWSDiscoveryMulticastGroup = "239.255.255.250";

// A WS-Discovery Probe for devices (Types "wsdp:Device"), with a fresh
// message identifier on every call.
std::string BuildWSDiscoveryProbeXML();

// Every http:// or https:// address listed in the XAddrs elements of a
// ProbeMatch, in document order (duplicates kept).
std::vector<std::string> ParseXAddrs(std::string_view doc);

}  // namespace tolvane::protocol
