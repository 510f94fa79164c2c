/*
 * Feeds literal inputs to the command-line parser and to the URL and port helpers and compares the
 * results with exact text. Where a loop walks a table, the row's input is streamed into the
 * failure message, because the line number alone would not tell which row broke.
 */
#include <gtest/gtest.h>

#include "app/hub_url.h"
#include "app/options.h"

using namespace tolvane::app;

TEST(Options, FormsOfOptions) {
  // A bare switch must not swallow the next argument: -demo is followed by --headless=false, and
  // both have to take effect. One or two dashes mean the same.
  auto r = ParseOptions({"--listen=127.0.0.1:9000", "-data", "/tmp/x", "-demo", "--headless=false", "-web=true"});
  ASSERT_EQ(r.kind, ParseOutcome::Run);
  EXPECT_EQ(r.opts.Listen, "127.0.0.1:9000");
  EXPECT_EQ(r.opts.Data, "/tmp/x");
  EXPECT_TRUE(r.opts.Demo);
  EXPECT_FALSE(r.opts.Headless);
  EXPECT_TRUE(r.opts.Web);
  EXPECT_FALSE(r.opts.Service);
}

TEST(Options, HelpAndErrors) {
  EXPECT_EQ(ParseOptions({"-h"}).kind, ParseOutcome::Help);
  EXPECT_EQ(ParseOptions({"--help"}).kind, ParseOutcome::Help);
  struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-demo=maybe"}, "invalid boolean value \"maybe\" for -demo: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (auto& b : bad) {
    auto r = ParseOptions(b.args);
    EXPECT_EQ(r.kind, ParseOutcome::Bad) << b.args[0];
    EXPECT_EQ(r.error, b.error);
  }
  auto u = Usage("tolvane-hub");
  EXPECT_NE(u.find("  -version\n    \tPrint version and exit\n"), std::string::npos);
  EXPECT_NE(u.find("  -listen string\n"), std::string::npos);
}

TEST(HubURL, AppendUser) {
  // A non-empty user parameter in the URL wins over the given name, while an empty one is
  // replaced. Adding the name rewrites the query sorted by key, so b=2&a=x+y comes out as
  // a=x+y&b=2&user=..., and the fragment stays last. An empty name or an unparsable URL returns
  // the input unchanged.
  struct {
    const char *in, *user, *out;
  } cases[] = {
      {"http://192.168.1.10:8787", "ivan", "http://192.168.1.10:8787?user=ivan"},
      {"https://192.168.1.10:8787/?user=operator", "ivan", "https://192.168.1.10:8787/?user=operator"},
      {"http://127.0.0.1:8787/?user=&b=2&a=x+y", "Мария", "http://127.0.0.1:8787/?a=x+y&b=2&user=%D0%9C%D0%B0%D1%80%D0%B8%D1%8F"},
      {"http://h/#frag", "a b", "http://h/?user=a+b#frag"},
      {"http://h/", "", "http://h/"},
      {"http://bad url/", "ivan", "http://bad url/"},
  };
  for (auto& c : cases) EXPECT_EQ(appendUserQueryFor(c.in, c.user), c.out) << c.in;
}

TEST(HubURL, RemoteAndListenPort) {
  EXPECT_EQ(normalizeRemoteURL(" 192.168.1.10:8787 "), "http://192.168.1.10:8787");
  EXPECT_EQ(normalizeRemoteURL("https://h"), "https://h");
  EXPECT_EQ(normalizeRemoteURL("HTTP://h"), "http://HTTP://h");  // the scheme test is case-sensitive
  // Zero, negative, non-numeric and missing ports all fall back to 8787.
  struct {
    const char* addr;
    int port;
  } ports[] = {{"0.0.0.0:9000", 9000}, {"192.168.1.5", 8787}, {"", 8787}, {":0", 8787}, {"h:-1", 8787},
               {"h:abc", 8787},        {":8080", 8080},       {"[::1]:81", 81},
               // no port part: bare IPv6 addresses and unbracketed colons
               {"::1", 8787},          {"fe80::1", 8787},     {"a:b:9000", 8787}, {"[::1]", 8787},
               {"[::1]9000", 8787},    {"[::1]:", 8787}};
  for (auto& p : ports) EXPECT_EQ(portOfListenAddr(p.addr), p.port) << p.addr;
}
