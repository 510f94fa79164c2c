// Discovery on real interfaces, but only inside two network namespaces
// this test creates and removes itself: "hub" and "devices", joined by a
// veth pair. Every socket of the code under test is opened by a thread that
// has entered the hub namespace first; without root or the ip tool the
// tests are skipped.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "discovery/discovery.h"
#include "protocol/wsd/wsd.h"

namespace tolvane::discovery {
namespace {

using namespace std::chrono_literals;

// The shell runs the string, so a pipeline is allowed and its last command decides the result; the
// grep in setUp depends on this.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace is identified by its inode number, which is the same through either path to it. 0
// stands for a path that could not be read.
ino_t netnsInode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Two namespaces and the veth pair between them; removed in the destructor.
class Namespaces {
 public:
  std::string Hub, Devices;

  // The static initialiser runs once per process, so the tests share one pair of namespaces, and a
  // failed attempt is remembered rather than repeated. On failure the result is null and why holds
  // the reason for the skip; on success why is empty. The pair is removed when statics are
  // destroyed at exit.
  static Namespaces* Get(std::string* why) {
    static std::string reason;
    static std::unique_ptr<Namespaces> ns = [] {
      std::unique_ptr<Namespaces> n;
      if (geteuid() != 0) {
        reason = "needs root for network namespaces";
      } else if (!run("ip -V")) {
        reason = "the ip tool is missing";
      } else {
        n.reset(new Namespaces());
        if (!n->setUp()) {
          reason = "network namespaces cannot be created here";
          // Dropping the half-built object runs the destructor, which deletes whatever setUp had
          // already created.
          n.reset();
        }
      }
      return n;
    }();
    *why = reason;
    return ns.get();
  }

  // Results are ignored because after a failed setUp one or both names may not exist.
  ~Namespaces() {
    run("ip netns del " + Hub);
    run("ip netns del " + Devices);
  }

 private:
  Namespaces() {
    // The process id keeps test processes running side by side apart. The prefixes are short
    // because Linux limits interface names to 15 characters: process 4194303 gives "tvh4194303",
    // which is 10.
    auto id = std::to_string(getpid());
    Hub = "tlvdisc" + id + "h";
    Devices = "tlvdisc" + id + "d";
    vethHub_ = "tvh" + id;
    vethDev_ = "tvd" + id;
  }

  bool setUp() {
    // The hub gets two private addresses plus a link-local one and a public one, which the address
    // test expects to be left out. The multicast route is needed because the new namespace has no
    // default route that would carry a probe to the group. The three device addresses share one
    // interface and play three devices.
    const auto h = "ip -n " + Hub + " ", d = "ip -n " + Devices + " ";
    // The veth pair is created inside the hub namespace with its peer in the
    // device namespace: no interface of the machine itself is touched.
    std::vector<std::string> cmds = {
        "ip netns add " + Hub,
        "ip netns add " + Devices,
        h + "link add " + vethHub_ + " type veth peer name " + vethDev_ + " netns " + Devices,
        h + "addr add 10.77.0.1/24 dev " + vethHub_,
        h + "addr add 169.254.3.4/16 dev " + vethHub_,
        h + "addr add 203.0.113.5/32 dev " + vethHub_,
        h + "addr add 192.168.10.57/24 dev " + vethHub_,
        h + "link set lo up",
        h + "link set " + vethHub_ + " up",
        h + "route add 224.0.0.0/4 dev " + vethHub_,
        d + "addr add 10.77.0.2/24 dev " + vethDev_,
        d + "addr add 10.77.0.3/24 dev " + vethDev_,
        d + "addr add 10.77.0.4/24 dev " + vethDev_,
        d + "link set lo up",
        d + "link set " + vethDev_ + " up",
    };
    // Order matters, as later commands use the namespaces and links made by earlier ones; the
    // first failure ends the set-up.
    for (const auto& c : cmds)
      if (!run(c)) return false;
    // A link that was just set up may not have carrier yet, and datagrams sent before that would
    // be lost. 200 tries with 10 ms pauses allow at least 2 s.
    for (int i = 0; i < 200; ++i) {
      if (run(h + "-o link show " + vethHub_ + " | grep -q LOWER_UP")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string vethHub_, vethDev_;
};

// Runs fn on a new thread that has entered the namespace; threads that fn
// starts stay in it too. fn does not run when entering failed.
std::jthread inNamespace(const std::string& name, std::function<void()> fn, std::atomic<bool>* entered) {
  // setns changes the calling thread alone, so a fresh thread leaves the test's own thread in its
  // original network. name and fn are captured by value because the thread may outlive this call;
  // the flag behind entered must live until it has been written.
  return std::jthread([name, fn = std::move(fn), entered] {
    const ino_t before = netnsInode("/proc/thread-self/ns/net");
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    // fn runs only if the thread really moved and landed in the named namespace, which keeps the
    // code under test off the machine's network. A thread started from inside the target namespace
    // therefore counts as not entered.
    ok = ok && netnsInode("/proc/thread-self/ns/net") != before &&
         netnsInode("/proc/thread-self/ns/net") == netnsInode("/run/netns/" + name);
    if (entered) *entered = ok;
    if (ok) fn();
  });
}

// Joining before the return lets fn capture the caller's locals by reference. The assertion
// records a failure and leaves this function only, so the calling test continues.
void runIn(const std::string& name, std::function<void()> fn) {
  std::atomic<bool> entered{false};
  inNamespace(name, std::move(fn), &entered).join();
  ASSERT_TRUE(entered) << "could not enter " << name;
}

// Declares why and ns in the test's scope. GTEST_SKIP returns from the enclosing function, so the
// macro has to stand directly in the test body.
#define NEED_NAMESPACES()                               \
  std::string why;                                      \
  Namespaces* ns = Namespaces::Get(&why);               \
  if (!ns) GTEST_SKIP() << why;

// The devices' side of WS-Discovery: joined to the group on 10.77.0.2, it
// answers every Probe with the given (sender address, datagram) replies.
class Responder {
 public:
  Responder(const std::string& ns, std::vector<std::pair<std::string, std::string>> replies)
      : replies_(std::move(replies)) {
    std::atomic<bool> ready{false};
    thread_ = inNamespace(ns, [this, &ready] { serve(ready); }, nullptr);
    // A probe sent before the group is joined would be missed, so construction waits, for about
    // 300 x 10 ms = 3 s, until serve reports ready. If entering the namespace, binding or joining
    // fails, Ok() returns false.
    for (int i = 0; i < 300 && !ready; ++i) std::this_thread::sleep_for(10ms);
    ok_ = ready;
  }
  // serve notices the flag after its current receive times out, and the join keeps the members
  // alive until it has finished.
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  bool Ok() const { return ok_; }
  std::vector<std::string> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  void serve(std::atomic<bool>& ready) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3702);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq mreq{};
    inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    inet_pton(AF_INET, "10.77.0.2", &mreq.imr_interface);
    // 50000 microseconds, so a quiet socket still lets the loop look at stop_ about every 50 ms.
    timeval tv{0, 50000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      close(s);
      return;
    }
    ready = true;
    std::vector<char> buf(65536);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        std::lock_guard lk(mu_);
        received_.emplace_back(buf.data(), static_cast<size_t>(n));
      }
      // A new socket per reply is bound to the listed address with port 0, so the kernel picks the
      // port and the datagram appears to come from that device. It goes straight to the probe's
      // sender, and a reply whose address cannot be bound is left out.
      for (const auto& [ip, data] : replies_) {
        int r = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &src.sin_addr);
        if (bind(r, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0)
          sendto(r, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        close(r);
      }
    }
    close(s);
  }

  std::vector<std::pair<std::string, std::string>> replies_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::string> received_;
  std::jthread thread_;
};

// TCP listeners opened inside a namespace; the kernel accepts for them.
class Listeners {
 public:
  ~Listeners() {
    for (int fd : fds_) close(fd);
  }
  // A socket stays in the namespace where it was created, so the descriptor can be kept and closed
  // by the test's thread. fd remains -1 if the namespace could not be entered, and the result is
  // then false.
  bool Listen(const std::string& ns, const std::string& ip, uint16_t port) {
    int fd = -1;
    runIn(ns, [&] {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        fd = -1;
      }
    });
    if (fd < 0) return false;
    fds_.push_back(fd);
    return true;
  }

 private:
  std::vector<int> fds_;
};

// xaddrs may hold several addresses separated by spaces. The prefixes are not declared, so the
// tests rely on a reader that accepts that.
std::string probeMatch(const std::string& xaddrs) {
  return "<s:Envelope><s:Body><d:ProbeMatches><d:ProbeMatch><d:XAddrs>" + xaddrs +
         "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

TEST(DiscoveryNetns, LocalAddressesArePrivateOnly) {
  NEED_NAMESPACES();
  std::vector<std::string> got;
  runIn(ns->Hub, [&] { got = platform::LocalIPv4Addresses(); });
  EXPECT_EQ(got, (std::vector<std::string>{"10.77.0.1", "192.168.10.57"}));
}

TEST(DiscoveryNetns, MulticastProbeFindsAnsweringDevices) {
  NEED_NAMESPACES();
  // The first device offers two addresses, the second sends something that is not XML.
  Responder devices(ns->Devices, {{"10.77.0.3", probeMatch("http://10.77.0.3:5357/dev http://10.77.0.3/x")},
                                  {"10.77.0.2", "<not-xml"}});
  ASSERT_TRUE(devices.Ok());
  CandidateSet found;
  activity::Logger log(10);
  runIn(ns->Hub, [&] {
    runWSDiscoveryMulticast(
        Context::Background(),
        [&](const std::string& ip, const std::string& s, const std::string& u) { found.addCandidate(ip, s, u); },
        &log);
  });
  // The sender of the broken reply still becomes a candidate, but without a WSD address; of the
  // two offered addresses the first is kept.
  EXPECT_EQ(found.Sources(),
            (std::map<std::string, std::string>{{"10.77.0.2", "WS-Discovery"}, {"10.77.0.3", "WS-Discovery"}}));
  EXPECT_EQ(found.WSDAddresses(), (std::map<std::string, std::string>{{"10.77.0.3", "http://10.77.0.3:5357/dev"}}));
  auto probes = devices.Received();
  // The probe goes out twice with identical text. Both copies are answered, yet each device
  // appears once above.
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0], probes[1]);
  EXPECT_NE(probes[0].find("<wsd:Types>wsdp:Device</wsd:Types>"), std::string::npos);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(DiscoveryNetns, DeepRunOverTheNamespaceNetwork) {
  NEED_NAMESPACES();
  Responder devices(ns->Devices, {{"10.77.0.3", probeMatch("http://10.77.0.3:5357/dev")}});
  ASSERT_TRUE(devices.Ok());
  Listeners l;
  ASSERT_TRUE(l.Listen(ns->Devices, "10.77.0.2", 54921));
  ASSERT_TRUE(l.Listen(ns->Devices, "10.77.0.3", 54921));
  ASSERT_TRUE(l.Listen(ns->Devices, "10.77.0.4", 5357));
  ASSERT_TRUE(l.Listen(ns->Hub, "10.77.0.1", 54921));  // the hub itself is never swept

  protocol::Manager manager;
  manager.Logger = activity::NewLogger(50);
  Options opt;
  // An empty list keeps scanners attached to the test machine out of the result.
  opt.LocalScanners = [](const Context&, activity::Logger*) { return std::vector<model::ScannerInfo>{}; };
  std::mutex mu;
  std::map<std::string, std::string> probed;  // ip -> WSD address
  opt.Probe = [&](const Context&, const std::string& ip, const std::string& url) {
    {
      // The callbacks may run on several threads; mu guards both probed and progress.
      std::lock_guard lk(mu);
      EXPECT_TRUE(probed.emplace(ip, url).second) << ip << " probed twice";
    }
    model::ScannerInfo r;
    r.ID = "prof_" + ip;
    r.IP = ip;
    r.Online = ip != "10.77.0.4";
    return r;
  };
  std::vector<std::string> progress;
  std::vector<model::ScannerInfo> out;
  runIn(ns->Hub, [&] {
    out = Discover(Context::Background().WithTimeout(20s), manager, true,
                   [&](const std::string& s) {
                     std::lock_guard lk(mu);
                     progress.push_back(s);
                   },
                   opt);
  });
  // The order of the results is not relied on.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ(probed, (std::map<std::string, std::string>{
                        {"10.77.0.2", ""}, {"10.77.0.3", "http://10.77.0.3:5357/dev"}, {"10.77.0.4", ""}}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "prof_10.77.0.2");
  EXPECT_EQ(out[0].DiscoverySource, "Подсеть (Brother 54921)");
  EXPECT_EQ(out[1].ID, "prof_10.77.0.3");
  // Two searches can find this device and either may be first to name the source; the WSD address
  // reaches the probe in both cases, as checked above.
  EXPECT_TRUE(out[1].DiscoverySource == "WS-Discovery" || out[1].DiscoverySource == "Подсеть (Brother 54921)");
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Проверка 3 найденных устройств..."), progress.end());
  bool sweepLogged = false;
  for (const auto& line : manager.Logger->Lines())
    sweepLogged |= line.find("Быстрый скан 10.77.0.1-254 (порт 54921 и 80/eSCL)...") != std::string::npos;
  EXPECT_TRUE(sweepLogged);
}

}  // namespace
}  // namespace tolvane::discovery
