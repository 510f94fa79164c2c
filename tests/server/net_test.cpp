// The LAN address listing behind the hub's LAN URLs.

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/net.h"

namespace {

uint32_t ip(const char* s) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d);
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(LocalAddresses, PrivateRangesOnly) {
  // Tests the 172 block at its edges: 172.16 and 172.31 are inside, 172.15 and 172.32 outside.
  // Link-local, loopback and 100.64 addresses do not count as private.
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},       {"10.255.255.255", true}, {"172.16.0.1", true},  {"172.31.255.254", true},
      {"172.15.0.1", false},    {"172.32.0.1", false},    {"192.168.1.10", true}, {"192.169.0.1", false},
      {"169.254.3.4", false},   {"8.8.8.8", false},       {"127.0.0.1", false},  {"100.64.0.1", false},
  };
  for (auto& c : cases) EXPECT_EQ(tolvane::platform::IsPrivateIPv4(ip(c.addr)), c.want) << c.addr;
}

TEST(LocalAddresses, ListedAddressesAreDottedPrivateOnes) {
  // A machine without a private address gives an empty list and passes.
  for (auto& a : tolvane::platform::LocalIPv4Addresses()) {
    EXPECT_TRUE(tolvane::platform::IsPrivateIPv4(ip(a.c_str()))) << a;
    EXPECT_NE(a.rfind("127.", 0), 0u) << a;
  }
}

}  // namespace
