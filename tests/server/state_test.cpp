// The state snapshot and the live event stream.

#include <gtest/gtest.h>

#include <future>

#include "fixture.h"
#include "server/snapshot.h"
#include "server/sse.h"

namespace servertest {
namespace {

TEST(State, SnapshotShapeOfAnEmptyHub) {
  HubOptions o;
  // With no LAN addresses "lanUrls" must come out empty, whatever machine runs the test.
  o.server.lanAddresses = [] { return std::vector<std::string>{}; };
  Hub hub(o);
  hub.srv->SetRuntimeMode("Локальный хаб");
  // Starting a hub writes to the log, so without this the "logs" array would not be empty below.
  hub.log->Clear();
  auto r = hub.get("/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  json s = parse(r.body);
  ASSERT_TRUE(s.is_object()) << r.body.substr(0, 2000);
  const char* members[] = {"hubName",        "version",    "runtimeMode",     "port",      "localUrl",
                           "lanUrls",        "dataDir",    "pinEnabled",      "adminPinEnabled",
                           "retentionHours", "demoMode",   "defaultSettings", "scanners",  "discovered",
                           "queue",          "documents",  "discovering",     "discoveryStatus", "logs"};
  // The count and the loop together demand exactly these 19 members. A member added to the
  // snapshot fails the count until it is listed here, and a renamed one fails the lookup.
  EXPECT_EQ(s.size(), std::size(members));
  for (auto m : members) EXPECT_TRUE(s.contains(m)) << m;
  EXPECT_EQ(s["runtimeMode"], "Локальный хаб");
  EXPECT_EQ(s["port"], hub.port());
  EXPECT_EQ(s["dataDir"], hub.store->BaseDir());
  EXPECT_EQ(s["demoMode"], true);
  EXPECT_EQ(s["discovering"], false);
  EXPECT_EQ(s["discoveryStatus"], "");
  // is_array comes first because a null would pass the emptiness check too.
  for (auto m : {"lanUrls", "scanners", "discovered", "documents", "logs"}) {
    EXPECT_TRUE(s[m].is_array()) << m;
    EXPECT_TRUE(s[m].empty()) << m;
  }
  EXPECT_EQ(s["queue"]["paused"], false);
  EXPECT_TRUE(s["queue"]["jobs"].is_array());
  EXPECT_TRUE(s["defaultSettings"].is_object());
  EXPECT_EQ(s["defaultSettings"]["dpi"], 300);
  // Neither PIN ever appears, only the flags.
  ASSERT_TRUE(hub.store->UpdateHubSettingsFull("", std::string("secret-access"), std::string("secret-admin"), -1,
                                               std::nullopt));
  // Taken straight from the server object, which needs no PIN although an access PIN is now set.
  std::string text = hub.srv->buildStateBytes();
  EXPECT_EQ(text.find("accessPin"), std::string::npos);
  // A hash of the PIN must stay out of the snapshot just like its plain text.
  EXPECT_EQ(text.find("argon2"), std::string::npos);
  // In an event stream a newline ends the data line, so a snapshot written on one line fits in a
  // single data field.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(parse(text)["pinEnabled"], true);
}

TEST(State, EventStreamFirstEventBroadcastAndClose) {
  Hub hub;
  hub.addProfile("scan_a", "Сканер А");
  ASSERT_TRUE(hub.store->UpdateHubSettingsFull("", std::string("77"), std::nullopt, -1, std::nullopt));
  testhttp::Conn c(hub.port());
  // The PIN travels in the query here, because a browser's EventSource cannot add request headers.
  ASSERT_TRUE(c.Send("GET /api/events?pin=77 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, "\n\n", std::chrono::seconds(5)));
  ASSERT_TRUE(c.ReadUntil(got, "\"logs\"", std::chrono::seconds(5)));
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
  // Waits for the end of the whole event: the closing bracket of the last array, the closing brace
  // and the blank line. Parsing before that could meet half a snapshot.
  ASSERT_TRUE(c.ReadUntil(got, "]}\n\n", std::chrono::seconds(5)));
  auto first = testhttp::StateEvents(got);
  // Opening a stream yields one snapshot at once, without any change on the hub to trigger it.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(parse(first[0])["scanners"].size(), 1u);
  EXPECT_EQ(hub.srv->sseClientCount(), 1u);

  // A change reaches the stream.
  auto enq = hub.post("/api/queue/enqueue", R"({"scannerId":"scan_a","settings":{"source":"platen"}})",
                      {{"X-Scan-Pin", "77"}});
  ASSERT_EQ(enq.status, 201);
  std::string jobId = parse(enq.body)["id"];
  bool seen = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Other changes may push snapshots as well, so the job is looked for in every event gathered so
  // far instead of in the next one. The deadline turns a lost broadcast into a failure, not a
  // hang.
  while (!seen && std::chrono::steady_clock::now() < end) {
    c.ReadSome(got, std::chrono::milliseconds(100));
    for (auto& e : testhttp::StateEvents(got))
      if (e.find(jobId) != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);

  // Close ends every stream and empties the client set.
  hub.srv->Close();
  std::string rest;
  EXPECT_TRUE(c.WaitClosed(rest, std::chrono::seconds(5)));
  // The socket closing and the client leaving the set need not happen at the same moment, so the
  // count is polled for up to five seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (hub.srv->sseClientCount() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hub.srv->sseClientCount(), 0u);
}

TEST(State, PingCommentsWhileNothingChanges) {
  HubOptions o;
  // A short interval lets pings arrive within milliseconds, well inside the read limits below.
  o.server.pingEvery = std::chrono::milliseconds(50);
  Hub hub(o);
  testhttp::Conn c(hub.port());
  ASSERT_TRUE(c.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(c.ReadUntil(got, ": ping\n\n", std::chrono::seconds(5)));
  size_t firstPing = got.find(": ping\n\n");
  ASSERT_TRUE(c.ReadUntil(got, ": ping\n\n", std::chrono::seconds(5)));
  // Pings are comment lines, which the event stream format ignores, so the count of state events
  // stays at one however many have arrived.
  EXPECT_EQ(testhttp::StateEvents(got).size(), 1u);
  // The snapshot must come before the first ping, so a new client is never left with pings alone.
  EXPECT_LT(got.find("event: state"), firstPing);
}

TEST(State, ClientThatLeavesIsRemoved) {
  Hub hub;
  {
    testhttp::Conn c(hub.port());
    ASSERT_TRUE(c.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(c.ReadUntil(got, "event: state", std::chrono::seconds(5)));
    EXPECT_EQ(hub.srv->sseClientCount(), 1u);
  }
  // The connection is gone with the block above, but the server learns of it in its own time, so
  // the count is polled.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (hub.srv->sseClientCount() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hub.srv->sseClientCount(), 0u);
  EXPECT_EQ(hub.get("/api/auth/status").status, 200);
}

TEST(State, ClientQueueKeepsTheNewestFour) {
  // An empty weak_ptr is enough here: the queue can be filled and drained without a server behind
  // it.
  server::sseClient c{std::weak_ptr<server::Server>()};
  // Ten offers go into a queue that keeps four, so 0 to 5 are dropped and 6 to 9 stay, oldest
  // first. Each snapshot is complete in itself, so a slow client loses only states that are
  // already out of date.
  for (int i = 0; i < 10; ++i) c.Offer(std::make_shared<const std::string>(std::to_string(i)));
  EXPECT_EQ(c.Pending(), 4u);
  // Pop returns null once the queue is empty, which ends the loop.
  std::vector<std::string> got;
  while (auto f = c.Pop()) got.push_back(*f);
  EXPECT_EQ(got, (std::vector<std::string>{"6", "7", "8", "9"}));
  // The first snapshot always goes ahead of queued ones.
  c.Offer(std::make_shared<const std::string>("queued"));
  // Set after "queued" was offered and still popped before it, so the order of the two calls does
  // not decide which goes first.
  c.SetFirst(std::make_shared<const std::string>("first"));
  EXPECT_EQ(*c.Pop(), "first");
  EXPECT_EQ(*c.Pop(), "queued");
  EXPECT_EQ(c.Pop(), nullptr);
}

TEST(State, StalledClientDoesNotHoldUpBroadcasts) {
  Hub hub;
  // A client that never reads: the broadcaster must not wait on it.
  testhttp::Conn stalled(hub.port());
  ASSERT_TRUE(stalled.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Broadcasting before the client is registered would prove nothing, so the test waits until the
  // server counts it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (hub.srv->sseClientCount() != 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // These calls run on the test's own thread: if a broadcast waited for the stalled socket, the
  // loop would hang here.
  for (int i = 0; i < 300; ++i) hub.srv->BroadcastState();
  // A client that connects after the burst must still get its snapshot while the stalled one stays
  // open.
  testhttp::Conn live(hub.port());
  ASSERT_TRUE(live.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(live.ReadUntil(got, "event: state", std::chrono::seconds(5)));
  EXPECT_EQ(hub.get("/api/auth/status").status, 200);
}

TEST(State, DiscoveryFieldsFollowARun) {
  HubOptions o;
  // Holds the run open until the test releases it, so the second request below is certain to
  // arrive while the first run is still going.
  std::promise<void> release;
  // std::function needs a callable that can be copied, and a plain future cannot be; a
  // shared_future can be captured by value.
  std::shared_future<void> released = release.get_future().share();
  o.server.discover = [released](const Context&, const protocol::Manager&, bool deep,
                                 std::function<void(const std::string&)> progress) {
    if (progress) progress("Поиск сканеров (WS-Discovery / WIA)...");
    released.wait();
    model::ScannerInfo s;
    s.ID = "found_1";
    s.IP = "127.0.0.5";
    return std::vector<model::ScannerInfo>{s};
  };
  Hub hub(o);
  // This answer arrives while the discovery function is still blocked, so the run cannot be part
  // of handling the request.
  auto first = hub.post("/api/scanners/discover", R"({"deep":false})");
  EXPECT_EQ(parse(first.body), parse(R"({"started":true})"));
  auto second = hub.post("/api/scanners/discover", "{}");
  EXPECT_EQ(parse(second.body), parse(R"({"started":false,"message":"Поиск уже выполняется"})"));
  // Has to be seen before the release, as the run could otherwise finish before any snapshot
  // showed it.
  EXPECT_TRUE(hub.waitState([](const json& s) { return s["discovering"] == true; }));
  release.set_value();
  // All three must hold in one snapshot. "discovering" is false before a run too, so the status
  // text and the one result are what mark this run as finished.
  EXPECT_TRUE(hub.waitState([](const json& s) {
    return s["discovering"] == false && s["discovered"].size() == 1 &&
           s["discoveryStatus"] == "Найдено устройств: 1 (выберите нужное для сохранения в профиль)";
  }));
  // Found scanners are offered, not saved.
  EXPECT_TRUE(hub.state()["scanners"].empty());
}

TEST(State, DiscoveryThatFindsNothing) {
  Hub hub;  // no discovery function: finds nothing
  // An empty body is accepted and starts a run just as a JSON object does.
  ASSERT_EQ(hub.post("/api/scanners/discover", "").status, 200);
  EXPECT_TRUE(hub.waitState([](const json& s) {
    return s["discovering"] == false &&
           s["discoveryStatus"] == "Автопоиск не нашёл устройств — создайте профиль по IP вручную" &&
           s["discovered"].empty();
  }));
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

TEST(SnapshotWriter, DocumentsMatchTheirJSONRecords) {
  // Filled with values that are hard to write as JSON, since the streaming writer must give the
  // same bytes as the record's own serializer. A change to the format of one has to be made in the
  // other.
  storage::Document d;
  d.ID = "doc_1";
  // Covers angle brackets, an ampersand, quotes, a backslash, control characters and, as its last
  // three bytes, the line separator U+2028.
  d.Title = "Счёт <№1> & \"кавычки\" \\ \n\t\x01 конец\xE2\x80\xA8";
  // Invalid UTF-8 in two ways: 0xC3 needs a continuation byte but is followed by "(", and 0xFF
  // never occurs in UTF-8.
  d.Author = "bad \xC3( utf8 \xFF";
  d.CreatedAt = -5;
  d.UpdatedAt = 1767225600;
  storage::PageMeta p;
  p.ID = "pg_1";
  p.Filter = "bw";
  p.RotationDeg = 270;
  p.Width = 2480;
  // Two pages, so the separator between list items is written as well.
  d.Pages = {p, p};
  // The default document covers the other end: empty strings, zero numbers and no pages.
  for (const auto& doc : {d, storage::Document{}}) {
    std::string streamed;
    server::appendDocumentJSON(streamed, doc);
    EXPECT_EQ(streamed, DumpCompact(storage::ToJSON(doc)));
  }
  std::string s;
  // 0x1f is the last control character that JSON requires to be escaped, and 0x7f lies outside
  // that range.
  server::appendJSONString(s, "\x7f plain ascii \x1f");
  EXPECT_EQ(s, DumpCompact(ojson("\x7f plain ascii \x1f")));
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// A PIN set or cleared through the settings endpoint shows in the next
// snapshot pushed to every open stream; the PIN itself never does.
TEST(State, PinChangeReachesEveryStream) {
  Hub hub;
  std::vector<std::unique_ptr<testhttp::Conn>> streams;
  std::vector<std::string> got(2);
  // Both streams open while no PIN is set and stay open through all the steps, so they must go on
  // receiving snapshots after an access PIN appears.
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<testhttp::Conn>(hub.port()));
    ASSERT_TRUE(streams[i]->Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(streams[i]->ReadUntil(got[i], "]}\n\n", std::chrono::seconds(5)));
    ASSERT_EQ(testhttp::StateEvents(got[i]).size(), 1u);
  }
  struct Step {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool pin, adminPin;
  };
  // The order matters, because each request has to pass the PINs left by the steps before it. The
  // second sends 4455, set by the first; the third sends both and clears the access PIN; the last
  // needs only 6677.
  const Step steps[] = {
      {R"({"accessPin":"4455","retentionHours":-1})", {}, true, false},
      {R"({"adminPin":"6677","retentionHours":-1})", {{"X-Scan-Pin", "4455"}}, true, true},
      {R"({"accessPin":"","retentionHours":-1})", {{"X-Scan-Pin", "4455"}, {"X-Admin-Pin", "6677"}}, false, true},
      {R"({"adminPin":"","retentionHours":-1})", {{"X-Admin-Pin", "6677"}}, false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    std::vector<size_t> before;
    // The number of events so far is also the index of the next one. After the opening snapshot it
    // is 1, so the first step reads events[1].
    for (auto& g : got) before.push_back(testhttp::StateEvents(g).size());
    ASSERT_EQ(hub.post("/api/settings", s.body, s.headers).status, 200);
    for (int i = 0; i < 2; ++i) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (testhttp::StateEvents(got[i]).size() <= before[i] && std::chrono::steady_clock::now() < end)
        streams[i]->ReadSome(got[i], std::chrono::milliseconds(50));
      auto events = testhttp::StateEvents(got[i]);
      ASSERT_GT(events.size(), before[i]);
      // Takes the first event after the change, not the latest, so a stale snapshot pushed ahead
      // of the right one fails the test.
      auto next = parse(events[before[i]]);
      EXPECT_EQ(next["pinEnabled"], s.pin);
      EXPECT_EQ(next["adminPinEnabled"], s.adminPin);
      EXPECT_EQ(events[before[i]].find("4455"), std::string::npos);
      EXPECT_EQ(events[before[i]].find("6677"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace servertest
