// Discovery on loopback only: the candidate rules, the multicast loop and
// the sweep pointed at 127.0.9.x, and the run with its sources replaced.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "discovery/discovery.h"
#include "protocol/wsd/fake_wsd_device.h"
#include "protocol/wsd/wsd.h"

namespace tolvane::discovery {
namespace {

using namespace std::chrono_literals;
using testing::FakeUDPResponder;
using testing::MaskUUIDs;

// The ordering lets records go into a std::set, and the equality lets whole sets be compared in
// one expectation.
struct Recorded {
  std::string ip, source, url;
  bool operator<(const Recorded& o) const { return std::tie(ip, source, url) < std::tie(o.ip, o.source, o.url); }
  bool operator==(const Recorded&) const = default;
};

// A recorder that keeps every call, for the loops that call it directly.
struct Recorder {
  // Guards the list of calls, so the callback may be invoked from several threads at once.
  std::mutex mu;
  std::vector<Recorded> calls;
  // The returned callback captures this, so the recorder has to outlive the loop that uses it.
  CandidateRecorder Fn() {
    return [this](const std::string& ip, const std::string& source, const std::string& url) {
      std::lock_guard lk(mu);
      calls.push_back({ip, source, url});
    };
  }
  // Duplicates collapse here; tests that care about repeated calls look at the size of the raw
  // list as well.
  std::set<Recorded> Set() {
    std::lock_guard lk(mu);
    return {calls.begin(), calls.end()};
  }
};

bool logged(const activity::Logger& log, const std::string& part) {
  for (const auto& l : log.Lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(Discovery, PrivateAddresses) {
  struct Case {
    std::string ip;
    bool want;
  };
  // The rows sit on both sides of the 172.16-172.31 range and include link-local and loopback,
  // which do not count as private. The text must be exactly four parts: a trailing space, an empty
  // part or 256 makes it false.
  std::vector<Case> cases = {
      {"10.0.0.5", true},       {"172.16.0.1", true},     {"172.31.255.255", true}, {"192.168.10.57", true},
      {"172.15.0.1", false},    {"172.32.0.1", false},    {"192.169.1.1", false},   {"169.254.3.4", false},
      {"8.8.8.8", false},       {"127.0.0.1", false},     {"", false},              {"10.0.0", false},
      {"10.0.0.256", false},    {"10.0.0.5 ", false},     {"10..0.5", false},       {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivateIPv4(c.ip), c.want) << c.ip;
}

TEST(Discovery, CandidateRules) {
  // Source and device address are settled separately, each by the first useful value. Host .7
  // keeps the source of its first call, which had no URL, yet takes the URL of its second call;
  // the third changes nothing. Loopback and empty addresses are dropped.
  CandidateSet set;
  set.addCandidate("10.0.0.7", "Подсеть (Brother 54921)", "");
  set.addCandidate("10.0.0.7", "WS-Discovery", "http://10.0.0.7/WSD/DEVICE");
  set.addCandidate("10.0.0.7", "WS-Discovery", "http://10.0.0.7/other");
  set.addCandidate("10.0.0.8", "WS-Discovery", "");
  set.addCandidate("127.0.0.1", "WS-Discovery", "http://127.0.0.1/");
  set.addCandidate("", "WS-Discovery", "http://x/");
  EXPECT_EQ(set.Sources(), (std::map<std::string, std::string>{{"10.0.0.7", "Подсеть (Brother 54921)"},
                                                              {"10.0.0.8", "WS-Discovery"}}));
  EXPECT_EQ(set.WSDAddresses(), (std::map<std::string, std::string>{{"10.0.0.7", "http://10.0.0.7/WSD/DEVICE"}}));
}

// The resend at 300ms falls well inside the 1200ms window, so one run sends two probes and still
// has time to collect the answers to the second.
Options loopbackMulticast(uint16_t port) {
  Options opt;
  opt.MulticastGroup = "127.0.9.10";  // the fake stands in for the group
  opt.MulticastPort = port;
  opt.MulticastWindow = 1200ms;
  opt.ResendAfter = 300ms;
  return opt;
}

// The match lists two addresses separated by a space; the http one in front is the one expected in
// the records.
const std::string kMatch =
    "<soap:Envelope><soap:Body><wsd:ProbeMatches><wsd:ProbeMatch><wsd:XAddrs>http://10.1.2.3/WSD/DEVICE "
    "https://10.1.2.3/x</wsd:XAddrs></wsd:ProbeMatch></wsd:ProbeMatches></soap:Body></soap:Envelope>";

TEST(DiscoveryMulticast, ProbesTwiceWithOneMessageAndRecordsAnswers) {
  if (testing::RunningUnderWine()) GTEST_SKIP() << "Wine answers loopback datagrams from 127.0.0.1";
  // Each probe is answered with three datagrams: a proper match, an empty one and one that is not
  // XML.
  FakeUDPResponder device("127.0.9.10", {{kMatch}, {""}, {"garbage"}});
  Recorder rec;
  runWSDiscoveryMulticast(Context::Background(), rec.Fn(), nullptr, loopbackMulticast(device.Port()));

  auto probes = device.Received();
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0], probes[1]);  // the repeat carries the same identifier
  EXPECT_EQ(MaskUUIDs(probes[0]), MaskUUIDs(protocol::BuildWSDiscoveryProbeXML()));
  // The recorded ip is the sender of the datagram, not the host named inside the XML. An
  // unreadable answer still proves that a device is there, so it is recorded with an empty URL.
  EXPECT_EQ(rec.Set(), (std::set<Recorded>{{"127.0.9.10", "WS-Discovery", "http://10.1.2.3/WSD/DEVICE"},
                                           {"127.0.9.10", "WS-Discovery", ""}}));
  // Two answers per probe that carry data: the empty datagrams are skipped.
  EXPECT_EQ(rec.calls.size(), 4u);
}

TEST(DiscoveryMulticast, CancelledContextStopsListening) {
  FakeUDPResponder device("127.0.9.10", {{kMatch}});
  Recorder rec;
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  runWSDiscoveryMulticast(ctx, rec.Fn(), nullptr, loopbackMulticast(device.Port()));
  // The datagram may reach the responder's list after the call has returned, so the test waits up
  // to 100 * 10ms for it.
  for (int i = 0; i < 100 && device.Received().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(device.Received().size(), 1u);  // the first send happens, the repeat does not
  EXPECT_TRUE(rec.calls.empty());
}

TEST(DiscoveryMulticast, UnusableGroupIsAWarning) {
  activity::Logger log(10);
  Recorder rec;
  Options opt;
  // This is not a numeric address, so the run ends with a warning in the log and no exception.
  opt.MulticastGroup = "not-an-address";
  runWSDiscoveryMulticast(Context::Background(), rec.Fn(), &log, opt);
  EXPECT_TRUE(logged(log, "[WARN] [DISCOVERY] UDP listen error: "));
  EXPECT_TRUE(rec.calls.empty());
}

// TCP listeners that accept through the kernel's backlog; nothing is read.
struct Listeners {
  // Declared before the acceptors because members are destroyed in reverse order, and the
  // acceptors need a living io_context while they close.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> list;
  // Port 0 lets the system pick a free port. The port actually bound is returned, so that further
  // hosts can listen on the same number.
  uint16_t Listen(const std::string& ip, uint16_t port) {
    using boost::asio::ip::tcp;
    auto a = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint ep(boost::asio::ip::make_address(ip), port);
    a->open(ep.protocol());
    a->bind(ep);
    a->listen();
    auto p = a->local_endpoint().port();
    list.push_back(std::move(a));
    return p;
  }
};

TEST(DiscoverySweep, FindsListeningHostsButNotItself) {
  Listeners l;
  Options opt;
  // The two system-chosen ports replace the usual ones, while the source labels expected below
  // keep their fixed text.
  opt.BrotherPort = l.Listen("127.0.9.2", 0);
  opt.WSDPort = l.Listen("127.0.9.3", 0);
  // This host listens on both ports but must be reported once, under the BrotherPort label. That
  // gives three calls for three hosts.
  l.Listen("127.0.9.4", opt.BrotherPort);
  l.Listen("127.0.9.4", opt.WSDPort);
  l.Listen("127.0.9.1", opt.BrotherPort);  // the hub's own address
  // The swept range 1-254 is built from the prefix of the first address, and that address itself
  // must not be reported although it listens.
  opt.Addresses = [] { return std::vector<std::string>{"127.0.9.1", "10.0.0.9"}; };
  activity::Logger log(10);
  Recorder rec;
  runSubnetScan(Context::Background(), rec.Fn(), &log, opt);
  EXPECT_EQ(rec.Set(), (std::set<Recorded>{{"127.0.9.2", "Подсеть (Brother 54921)", ""},
                                           {"127.0.9.3", "Подсеть (WSD 5357)", ""},
                                           {"127.0.9.4", "Подсеть (Brother 54921)", ""}}));
  EXPECT_EQ(rec.calls.size(), 3u);
  EXPECT_TRUE(logged(log, "[INFO] [DISCOVERY] Быстрый скан 127.0.9.1-254 (порт 54921 и 80/eSCL)..."));
}

TEST(DiscoverySweep, NothingToSweep) {
  // Neither an empty list nor an address without dots gives a prefix to sweep, so the scan must
  // return before it writes its start line to the log.
  for (auto addrs : {std::vector<std::string>{}, std::vector<std::string>{"nodots"}}) {
    Options opt;
    opt.Addresses = [addrs] { return addrs; };
    activity::Logger log(10);
    Recorder rec;
    runSubnetScan(Context::Background(), rec.Fn(), &log, opt);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(DiscoverySweep, CancelledContextStartsNoAttempt) {
  Listeners l;
  Options opt;
  // A reachable listener is in range, so an empty result comes from the cancellation and not from
  // a lack of hosts.
  opt.BrotherPort = l.Listen("127.0.9.2", 0);
  opt.Addresses = [] { return std::vector<std::string>{"127.0.9.1"}; };
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  Recorder rec;
  runSubnetScan(ctx, rec.Fn(), nullptr, opt);
  EXPECT_TRUE(rec.calls.empty());
}

// The id is built from the ip, which gives the tests a stable key for sorting and for telling
// results apart.
model::ScannerInfo online(const std::string& ip) {
  model::ScannerInfo r;
  r.ID = "prof_" + ip;
  r.IP = ip;
  r.Online = true;
  return r;
}

// Runs the real Discover with its four sources of outside contact replaced: local scanners,
// multicast, sweep and probe. The lambdas that capture this tie the object to its place, so a test
// changes the options of an existing instance instead of copying it.
struct FakeRun {
  std::shared_ptr<protocol::Manager> manager = std::make_shared<protocol::Manager>();
  Options opt;
  // Guards progress and probed, since probes can run side by side.
  std::mutex mu;
  std::vector<std::string> progress;
  std::vector<std::pair<std::string, std::string>> probed;  // ip, wsd address
  std::atomic<bool> swept{false};

  FakeRun() {
    manager->Logger = activity::NewLogger(50);
    // A local scanner arrives as a finished record: it appears in the results but does not go
    // through the probe.
    opt.LocalScanners = [](const Context&, activity::Logger*) {
      model::ScannerInfo w;
      w.ID = "wia_scanner1";
      w.HasWIA = w.Online = true;
      w.DiscoverySource = "WIA";
      return std::vector<model::ScannerInfo>{w};
    };
    // Of three announcements two become candidates: one with a device address and one without. The
    // loopback one is discarded, which is why the progress text later speaks of 2 devices.
    opt.Multicast = [](const Context&, const CandidateRecorder& rec, activity::Logger*) {
      rec("10.0.0.7", "WS-Discovery", "http://10.0.0.7:80/WSD/DEVICE");
      rec("10.0.0.8", "WS-Discovery", "");
      rec("127.0.0.1", "WS-Discovery", "http://127.0.0.1/");
    };
    // Host .7 repeats a multicast find, to show that it is probed once; host .9 is known to the
    // sweep alone.
    opt.Sweep = [this](const Context&, const CandidateRecorder& rec, activity::Logger*) {
      swept = true;
      rec("10.0.0.7", "Подсеть (Brother 54921)", "");
      rec("10.0.0.9", "Подсеть (WSD 5357)", "");
    };
    opt.Probe = [this](const Context& ctx, const std::string& ip, const std::string& url) {
      {
        std::lock_guard lk(mu);
        probed.emplace_back(ip, url);
      }
      // The tests pass in contexts without a deadline, so the one seen here must have been added
      // by Discover.
      EXPECT_TRUE(ctx.Deadline().has_value());
      auto r = online(ip);
      // Host .8 answers as offline: it is probed and counted as a candidate but must be missing
      // from the results.
      r.Online = ip != "10.0.0.8";
      return r;
    };
  }
  std::vector<model::ScannerInfo> Run(bool deep, const Context& ctx = Context::Background()) {
    auto out = Discover(ctx, *manager, deep, [this](const std::string& s) {
      std::lock_guard lk(mu);
      progress.push_back(s);
    }, opt);
    // Completion order is not fixed, so both lists are sorted before comparison. The probe list is
    // read without the lock, which relies on Discover having finished its probes before it
    // returns.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
    std::sort(probed.begin(), probed.end());
    return out;
  }
};

TEST(DiscoveryRun, WithoutSweep) {
  FakeRun f;
  auto out = f.Run(false);
  EXPECT_FALSE(f.swept);
  // The local scanner plus host .7.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "prof_10.0.0.7");
  EXPECT_EQ(out[0].DiscoverySource, "WS-Discovery");
  EXPECT_EQ(out[1].ID, "wia_scanner1");
  EXPECT_EQ(out[1].DiscoverySource, "WIA");
  EXPECT_EQ(f.probed, (std::vector<std::pair<std::string, std::string>>{
                          {"10.0.0.7", "http://10.0.0.7:80/WSD/DEVICE"}, {"10.0.0.8", ""}}));
  EXPECT_EQ(f.progress,
            (std::vector<std::string>{"Поиск сканеров (WS-Discovery / WIA)...", "Проверка 2 найденных устройств..."}));
  EXPECT_TRUE(logged(*f.manager->Logger,
                     "[INFO] [DISCOVERY] Старт поиска сканеров (WS-Discovery + WIA + deep=false)..."));
  EXPECT_TRUE(logged(*f.manager->Logger, "[INFO] [DISCOVERY] Поиск завершён, найдено устройств: 2"));
}

TEST(DiscoveryRun, DeepAddsTheSweepAndProbesEachAddressOnce) {
  FakeRun f;
  auto out = f.Run(true);
  EXPECT_TRUE(f.swept);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ID, "prof_10.0.0.7");
  EXPECT_EQ(out[1].ID, "prof_10.0.0.9");
  EXPECT_EQ(out[1].DiscoverySource, "Подсеть (WSD 5357)");
  // Host .7 keeps its device address whichever source came first, because the sweep's record
  // carries no URL and does not block a later one.
  EXPECT_EQ(f.probed, (std::vector<std::pair<std::string, std::string>>{
                          {"10.0.0.7", "http://10.0.0.7:80/WSD/DEVICE"}, {"10.0.0.8", ""}, {"10.0.0.9", ""}}));
  // Sources run side by side: whichever recorded 10.0.0.7 first names it.
  EXPECT_TRUE(out[0].DiscoverySource == "WS-Discovery" || out[0].DiscoverySource == "Подсеть (Brother 54921)");
  ASSERT_EQ(f.progress.size(), 3u);
  EXPECT_EQ(f.progress[0], "Поиск сканеров (WS-Discovery / WIA)...");
  EXPECT_EQ(f.progress[1], "Сканирование локальной подсети /24 (порт 54921 / WSD / eSCL)...");
  EXPECT_EQ(f.progress[2], "Проверка 3 найденных устройств...");
  EXPECT_TRUE(logged(*f.manager->Logger, "deep=true"));
}

TEST(DiscoveryRun, NothingFound) {
  FakeRun f;
  f.opt.Multicast = [](const Context&, const CandidateRecorder&, activity::Logger*) {};
  f.opt.LocalScanners = [](const Context&, activity::Logger*) { return std::vector<model::ScannerInfo>{}; };
  auto out = f.Run(false);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(f.probed.empty());
  // Without candidates the second progress message is left out as well.
  EXPECT_EQ(f.progress, (std::vector<std::string>{"Поиск сканеров (WS-Discovery / WIA)..."}));
  EXPECT_TRUE(logged(*f.manager->Logger, "Поиск завершён, найдено устройств: 0"));
}

TEST(DiscoveryRun, AtMostEightProbesAtATime) {
  FakeRun f;
  f.opt.Multicast = [](const Context&, const CandidateRecorder& rec, activity::Logger*) {
    for (int i = 1; i <= 30; ++i) rec("10.0.1." + std::to_string(i), "WS-Discovery", "");
  };
  std::atomic<int> active{0}, most{0};
  f.opt.Probe = [&](const Context&, const std::string& ip, const std::string&) {
    int now = ++active;
    int prev = most.load();
    // Raises the maximum without a lock. A failed exchange reloads prev: with now = 5 and prev =
    // 3, if another thread has just stored 6, prev becomes 6 and the loop ends without lowering
    // the maximum.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    // Holding each probe open for a while makes them overlap; instant probes could stay under the
    // limit by chance.
    std::this_thread::sleep_for(20ms);
    --active;
    return online(ip);
  };
  auto out = f.Run(false);
  // 30 probed hosts and the local scanner.
  EXPECT_EQ(out.size(), 31u);
  EXPECT_LE(most.load(), 8);
  EXPECT_GE(most.load(), 1);
}

TEST(DiscoveryRun, CancelledRunStillReturnsWhatIsComplete) {
  FakeRun f;
  auto ctx = Context::Background().WithCancel();
  f.opt.Multicast = [](const Context& c, const CandidateRecorder& rec, activity::Logger*) {
    rec("10.0.0.7", "WS-Discovery", "");
    // Keeps the multicast source open until the cancellation, so the candidate recorded before it
    // is probed under a context that has already ended.
    c.Wait();  // until the run is cancelled
  };
  f.opt.Probe = [](const Context& c, const std::string& ip, const std::string&) {
    EXPECT_TRUE(c.Done());  // the probe's deadline derives from the cancelled run
    return online(ip);
  };
  // The cancellation has to come from a second thread because Run blocks this one. The thread
  // holds ctx by reference and is joined before ctx goes out of scope.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto out = f.Run(false, ctx);
  canceller.join();
  // The local scanner and host .7 both survive, since cancelling does not discard records that are
  // already complete.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "prof_10.0.0.7");
}

}  // namespace
}  // namespace tolvane::discovery
