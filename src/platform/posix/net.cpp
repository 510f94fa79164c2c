#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace tolvane::platform {

bool IsPrivateIPv4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* s6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) continue;
      std::memcpy(&v4, s6->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    uint32_t host = ntohl(v4.s_addr);
    if ((host >> 24) == 127 || !IsPrivateIPv4(host)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) continue;
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tolvane::platform
