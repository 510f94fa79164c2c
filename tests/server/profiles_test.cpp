// Profile and scanner endpoints with probes the test controls, and a slow
// handler that must not hold up other requests.

#include <gtest/gtest.h>

#include <future>

#include "fixture.h"

namespace servertest {
namespace {

using H = std::vector<std::pair<std::string, std::string>>;

// Local scanners are named by the system that drives them.
#ifdef _WIN32
constexpr const char* kLocalReady = "Готов (Windows WIA)";
#else
constexpr const char* kLocalReady = "Готов (SANE)";
#endif

// An eSCL probe that answers for one loopback address.
void answerESCL(protocol::Manager& m, const std::string& ip) {
  // The address is captured by value because the probe stays in the manager after this function
  // has returned.
  m.Probes.ESCL = [ip](const Context&, const std::string& addr, const std::string&, model::ScannerInfo& s,
                       activity::Logger*) {
    // Returns before touching s, so other addresses look like silent devices with nothing filled
    // in.
    if (addr != ip) return false;
    s.HasESCL = true;
    s.Model = "Fake eSCL 1000";
    s.ESCLBaseURL = "http://" + ip + "/eSCL";
    s.SupportsPlaten = true;
    s.SupportsDuplex = true;
    return true;
  };
}

TEST(Profiles, CreateListUpdateDelete) {
  Hub hub;
  // No profiles gives an empty array, not null, with a line end after it.
  EXPECT_EQ(hub.get("/api/profiles").body, "[]\n");

  // A device id in place of an address makes this a local profile. The hub fills in the ip label
  // and marks it online without any probe.
  auto wia = hub.post("/api/profiles", R"({"name":"USB","wiaDeviceId":"  dev-1 "})");
  ASSERT_EQ(wia.status, 201);
  auto w = parse(wia.body);
  EXPECT_EQ(w["ip"], "USB / Локальный");
  EXPECT_EQ(w["online"], true);
  EXPECT_EQ(w["statusText"], kLocalReady);
  EXPECT_EQ(w["hasWia"], true);
  // A local profile's probe contacts nothing and gives the same text.
  auto wp = hub.post("/api/profiles/" + w["id"].get<std::string>() + "/probe", "");
  ASSERT_EQ(wp.status, 200);
  EXPECT_EQ(parse(wp.body)["statusText"], kLocalReady);

  // The given id is kept, which lets the later calls use p_net in their paths. Choosing the
  // protocol is enough to set hasEscl, but the scanner stays offline until something has probed
  // it.
  auto net = hub.post("/api/profiles", R"({"id":"p_net","name":"Сеть","ip":"127.0.0.7","preferredProtocol":"escl"})");
  ASSERT_EQ(net.status, 201);
  auto n = parse(net.body);
  EXPECT_EQ(n["hasEscl"], true);
  EXPECT_EQ(n["online"], false);
  EXPECT_EQ(n["statusText"], "Сохранён (не проверен)");
  EXPECT_EQ(n["discoverySource"], "Профиль подключения");

  EXPECT_EQ(parse(hub.post("/api/profiles", R"({"name":"x"})").body)["error"],
            "Укажите IP-адрес сканера или выберите USB WIA устройство");
  // An ip of the wrong type is a format error, told apart from a body that can be read but names
  // neither an address nor a device.
  EXPECT_EQ(parse(hub.post("/api/profiles", R"({"ip":5})").body)["error"], "Неверный формат профиля");
  // Only the two accepted profiles are there; the two refused bodies stored nothing.
  EXPECT_EQ(parse(hub.get("/api/profiles").body).size(), 2u);

  // Update: out-of-range dpi ignored, empty location clears, empty name keeps.
  ASSERT_EQ(hub.call("PUT", "/api/profiles/p_net", R"({"location":"Каб. 1","defaultDpi":600})").status, 200);
  auto u = parse(hub.call("PUT", "/api/profiles/p_net", R"({"name":"","location":"","defaultDpi":2400})").body);
  EXPECT_EQ(u["name"], "Сеть");
  EXPECT_EQ(u["location"], "");
  // 2400 is out of range and is dropped without an error, so the 600 from the update before
  // remains.
  EXPECT_EQ(u["defaultDpi"], 600);
  EXPECT_EQ(hub.call("PUT", "/api/profiles/nope", "{}").status, 404);
  EXPECT_EQ(hub.call("PUT", "/api/profiles/p_net", "[").status, 400);

  EXPECT_EQ(parse(hub.call("DELETE", "/api/profiles/p_net").body)["ok"], true);
  // Deleting a profile that is already gone still succeeds, so a 200 alone does not prove that
  // anything was removed.
  EXPECT_EQ(hub.call("DELETE", "/api/profiles/p_net").status, 200);
  EXPECT_EQ(parse(hub.get("/api/profiles").body).size(), 1u);
  bool logged = false;
  for (auto& l : hub.log->Lines())
    if (l.find("Удалён профиль p_net") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST(Profiles, AdminChecksInsideTheHandlers) {
  Hub hub;
  hub.addProfile("p1", "Один");
  // Sets the admin PIN directly in the store. The empty name and the -1 keep the other settings as
  // they are.
  ASSERT_TRUE(hub.store->UpdateHubSettingsFull("", std::nullopt, std::string("9999"), -1, std::nullopt));
  auto add = hub.post("/api/profiles", R"({"ip":"127.0.0.8"})");
  // The request comes from loopback and carries no PIN: being local does not make a caller an
  // administrator.
  EXPECT_EQ(add.status, 403);
  EXPECT_EQ(parse(add.body)["error"], "Добавлять сканеры может только администратор");
  EXPECT_EQ(parse(add.body)["adminRequired"], true);
  auto upd = hub.call("PUT", "/api/profiles/nope", "{}");
  EXPECT_EQ(upd.status, 403);  // tested before the lookup
  EXPECT_EQ(parse(upd.body)["error"], "Изменять профили может только администратор");
  EXPECT_EQ(parse(hub.call("DELETE", "/api/profiles/p1").body)["error"], "Удалять сканеры может только администратор");
  // Probing a saved profile needs the access PIN only.
  auto probe = hub.post("/api/profiles/p1/probe", "");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(hub.post("/api/profiles/nope/probe", "").status, 404);
  // Probing a bare address also saves it as a profile, so it is held to the same admin check as
  // adding one.
  EXPECT_EQ(hub.post("/api/scanners/probe", R"({"ip":"127.0.0.3"})").status, 403);
  // The same body passes once the PIN is in the header. The status is 200 even though no device
  // answers.
  EXPECT_EQ(hub.post("/api/scanners/probe", R"({"ip":"127.0.0.3"})", {{"X-Admin-Pin", "9999"}}).status, 200);
}

TEST(Profiles, ProbeNowAndDirectProbe) {
  Hub hub;
  answerESCL(*hub.manager, "127.0.0.4");
  // With "auto" no protocol is named, so hasEscl, the model and the base URL below can only have
  // come from the probe.
  auto r = hub.post("/api/profiles", R"({"ip":"127.0.0.4","probeNow":true,"preferredProtocol":"auto"})");
  ASSERT_EQ(r.status, 201);
  auto p = parse(r.body);
  EXPECT_EQ(p["hasEscl"], true);
  EXPECT_EQ(p["online"], true);
  EXPECT_EQ(p["model"], "Fake eSCL 1000");
  EXPECT_EQ(p["esclBaseUrl"], "http://127.0.0.4/eSCL");

  // Everything unusable gets the message for a missing address, including a body that is not an
  // object or not JSON at all. The second body has a good address, but the port sent as text
  // spoils the whole request.
  for (const char* bad : {R"({"ip":"  "})", R"({"ip":"127.0.0.6","nativePort":"54921"})", R"({"ip":7})", "[]",
                          "null", "", "{\"ip\":"}) {
    SCOPED_TRACE(bad);
    auto blank = hub.post("/api/scanners/probe", bad);
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(parse(blank.body)["error"], "Укажите IP-адрес сканера");
  }
  // Still just the first profile, so none of the refused bodies was saved.
  EXPECT_EQ(parse(hub.get("/api/profiles").body).size(), 1u);
  auto direct = hub.post("/api/scanners/probe", R"({"ip":"127.0.0.6"})");
  ASSERT_EQ(direct.status, 200);
  auto d = parse(direct.body);
  // A device that does not answer is no error: the call succeeds, reports it offline and saves it,
  // which the count of two below confirms.
  EXPECT_EQ(d["online"], false);
  EXPECT_EQ(d["discoverySource"], "Ручной ввод");
  EXPECT_EQ(parse(hub.get("/api/profiles").body).size(), 2u);
  std::string id = d["id"];
  // The scanners route deletes from the same store that the profiles route lists.
  EXPECT_EQ(hub.call("DELETE", "/api/scanners/" + id).status, 200);
  EXPECT_EQ(parse(hub.get("/api/profiles").body).size(), 1u);
}

// An update merges member by member into the stored profile: some texts
// only when given, some always, numbers only inside their ranges, and the
// identity and probe results never.
TEST(Profiles, UpdateMergeRules) {
  // One update body, the member to look at afterwards and its expected value. A null value stands
  // for a member that is missing from the answer.
  struct Case {
    std::string name;
    std::string body;
    std::string member;
    json want;
  };
  // The resolution limits are inclusive: 75 and 1200 are taken, while 50 and 2400 leave the stored
  // 600. The port changes only for values above 0. An address, a location or a URL is trimmed, but
  // a blank address keeps the old one while a blank location or URL clears it.
  const Case cases[] = {
      {"name given", R"({"name":"  Новое имя "})", "name", "Новое имя"},
      {"name blank keeps", R"({"name":"   "})", "name", "Старое имя"},
      {"model blank keeps", R"({"model":""})", "model", "Model X"},
      {"icon given", R"({"icon":" usb "})", "icon", "usb"},
      {"ip blank keeps", R"({"ip":" "})", "ip", "127.0.0.9"},
      {"ip given", R"({"ip":" 127.0.0.10 "})", "ip", "127.0.0.10"},
      {"protocol blank keeps", R"({"preferredProtocol":""})", "preferredProtocol", "escl"},
      {"source given", R"({"defaultSource":"adf"})", "defaultSource", "adf"},
      {"colour blank keeps", R"({})", "defaultColorMode", "grayscale"},
      {"paper given", R"({"defaultPaperSize":"letter"})", "defaultPaperSize", "letter"},
      {"location given", R"({"location":" Каб. 2 "})", "location", "Каб. 2"},
      {"location absent clears", R"({})", "location", ""},
      {"wsd url blank clears", R"({"wsdScanUrl":"  "})", "wsdScanUrl", ""},
      {"escl url absent clears", R"({"name":"x"})", "esclBaseUrl", ""},
      {"escl url given", R"({"esclBaseUrl":"http://127.0.0.9/eSCL"})", "esclBaseUrl", "http://127.0.0.9/eSCL"},
      {"port given", R"({"nativePort":5000})", "nativePort", 5000},
      {"port zero keeps", R"({"nativePort":0})", "nativePort", 60000},
      {"port negative keeps", R"({"nativePort":-1})", "nativePort", 60000},
      {"dpi 75 taken", R"({"defaultDpi":75})", "defaultDpi", 75},
      {"dpi 1200 taken", R"({"defaultDpi":1200})", "defaultDpi", 1200},
      {"dpi 50 keeps", R"({"defaultDpi":50})", "defaultDpi", 600},
      {"dpi 2400 keeps", R"({"defaultDpi":2400})", "defaultDpi", 600},
      {"id stays", R"({"id":"other"})", "id", "p_merge"},
      {"wia id stays absent", R"({"wiaDeviceId":"dev-9"})", "wiaDeviceId", json()},
      {"wia flag stays", R"({"wiaDeviceId":"dev-9"})", "hasWia", false},
      {"probe result stays", R"({"name":"x"})", "statusText", "Готов (eSCL)"},
      {"online stays", R"({"ip":"127.0.0.11"})", "online", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub per row, because each row is written against the same starting profile.
    Hub hub;
    // The starting values are filled in and differ from what the rows send, so "kept", "cleared"
    // and "replaced" cannot be mistaken for each other.
    model::ScannerInfo p;
    p.ID = "p_merge";
    p.Name = "Старое имя";
    p.Model = "Model X";
    p.Icon = "mfp";
    p.IP = "127.0.0.9";
    p.Location = "Каб. 1";
    p.PreferredProtocol = "escl";
    p.DefaultSource = "platen";
    p.DefaultColorMode = "grayscale";
    p.DefaultPaperSize = "a4";
    p.DefaultDPI = 600;
    p.NativePort = 60000;
    p.WSDScanURL = "http://127.0.0.9/wsd";
    p.ESCLBaseURL = "http://127.0.0.9/old";
    p.HasESCL = true;
    p.Online = true;
    p.StatusText = "Готов (eSCL)";
    hub.store->SaveProfile(p);
    auto r = hub.call("PUT", "/api/profiles/p_merge", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // A null expectation means the member is left out.
    auto got = parse(r.body);
    EXPECT_EQ(got.contains(c.member), !c.want.is_null());
    // value() gives the null default when the member is absent, so this one comparison fits both
    // kinds of row.
    EXPECT_EQ(got.value(c.member, json()), c.want);
    // Reads the profile back through the list, to show that the merge was stored and not just
    // echoed in the answer.
    auto stored = parse(hub.get("/api/profiles").body);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value(c.member, json()), c.want);
  }
}

// Ids in /api/profiles/<id> and /api/scanners/<id> are percent-decoded once
// more after the path itself; a scanner id is the whole rest of the path.
TEST(Profiles, IdsInPathsAreDecodedOnceMore) {
  struct Case {
    std::string storedID;
    std::string method;
    std::string target;
  };
  // Trace of a%252Fb: decoding the path turns %25 into % and leaves a%2Fb, and decoding the id
  // then gives a/b. With one decoding fewer, no stored id would match. The x/y/z row has plain
  // slashes, which only works where the rest of the path is taken whole.
  const Case cases[] = {
      {"a/b", "DELETE", "/api/scanners/a%252Fb"},
      {"a b", "DELETE", "/api/scanners/a%2520b"},
      {"x/y/z", "DELETE", "/api/scanners/x/y/z"},
      {"a b", "DELETE", "/api/profiles/a%2520b"},
      {"a/b", "DELETE", "/api/profiles/a%252Fb"},
      {"a b", "PUT", "/api/profiles/a%2520b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Hub hub;
    hub.addProfile(c.storedID, "Один");
    // A second profile shows whether the request hit the right one or removed more than it should.
    hub.addProfile("other", "Другой");
    auto r = hub.call(c.method, c.target, c.method == "PUT" ? R"({"name":"Новое"})" : "");
    EXPECT_EQ(r.status, 200) << r.body;
    // The status is not enough, since deleting an unknown id also answers 200. The list tells
    // which profile was really changed.
    auto list = parse(hub.get("/api/profiles").body);
    if (c.method == "DELETE") {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0]["id"], "other");
    } else {
      ASSERT_EQ(list.size(), 2u);
      // An update keeps the profile at its place in the list, so the changed one is still first.
      EXPECT_EQ(list[0]["id"], c.storedID);
      EXPECT_EQ(list[0]["name"], "Новое");
    }
  }
}

// An update with probeNow takes only the answer flags and the status from
// the probe; a local profile is never probed.
TEST(Profiles, UpdateWithProbeNowTakesOnlyTheFlags) {
  Hub hub;
  int probes = 0;
  // Counts its calls and offers a model, a URL and duplex support. None of these three may end up
  // in the profile. The return value alone says that the device answered.
  hub.manager->Probes.ESCL = [&probes](const Context&, const std::string&, const std::string&,
                                       model::ScannerInfo& s, activity::Logger*) {
    ++probes;
    s.Model = "Device Model";
    s.ESCLBaseURL = "http://127.0.0.12/eSCL";
    s.SupportsDuplex = true;
    return true;
  };
  hub.addProfile("p_net", "Сеть");
  auto r = hub.call("PUT", "/api/profiles/p_net", R"({"ip":"127.0.0.12","probeNow":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto p = parse(r.body);
  // Exactly one probe, so the update does not ask the device a second time.
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(p["hasEscl"], true);
  EXPECT_EQ(p["online"], true);
  EXPECT_EQ(p["statusText"], "Готов (eSCL)");
  EXPECT_EQ(p["model"], "Сеть");  // the stored model (from the name), not the device's
  // The body has no esclBaseUrl, which clears the stored one, and the URL offered by the probe is
  // not taken in its place.
  EXPECT_EQ(p["esclBaseUrl"], "");
  EXPECT_EQ(p["supportsDuplex"], false);
  // The stored time has whole seconds. The margin of 60 allows for a slow run and still rules out
  // a time that was never set.
  EXPECT_GE(p["lastCheckedUnix"].get<int64_t>(), nowSeconds() - 60);

  auto local = hub.post("/api/profiles", R"({"name":"USB","wiaDeviceId":"dev-1"})");
  ASSERT_EQ(local.status, 201);
  std::string id = parse(local.body)["id"];
  ASSERT_EQ(hub.call("PUT", "/api/profiles/" + id, R"({"probeNow":true})").status, 200);
  // The count stays at 1 although probeNow was sent, because this profile belongs to a local
  // device.
  EXPECT_EQ(probes, 1);
}

// Probing a saved profile: what the device tells replaces what is stored,
// what it did not tell (a silent device, no model text) does not.
TEST(Profiles, ProbeOfASavedProfileKeepsWhatTheDeviceDidNotTell) {
  // What the device does and what the profile must show afterwards, both in the answer and in the
  // store.
  struct Case {
    std::string name;
    bool answers;
    std::string deviceModel;  // "" = the device names no model
    bool deviceDuplex;
    bool wantOnline;
    std::string wantModel;
    bool wantDuplex;
    std::string wantStatus;
  };
  // Duplex is stored as true beforehand. The silent device leaves it true, while an answering one
  // without duplex sets it to false. An empty model text counts as "not told", so the stored HP
  // M428 stays until a device names another.
  const Case cases[] = {
      {"silent device", false, "", false, false, "HP M428", true, "Не отвечает"},
      {"answers without a model", true, "", false, true, "HP M428", false, "Готов (eSCL)"},
      {"answers with a model", true, "HP M428fdw", false, true, "HP M428fdw", false, "Готов (eSCL)"},
      {"answers with duplex", true, "", true, true, "HP M428", true, "Готов (eSCL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    model::ScannerInfo p;
    p.ID = "p_hp";
    p.Name = "HP";
    p.Model = "HP M428";
    p.IP = "127.0.0.5";
    p.PreferredProtocol = "escl";
    // All three flags start as true, so a flag that is wrongly overwritten shows up as false.
    p.SupportsPlaten = p.SupportsADF = p.SupportsDuplex = true;
    hub.store->SaveProfile(p);
    // The row is captured by value, so the probe in the manager keeps a copy of its own.
    hub.manager->Probes.ESCL = [c](const Context&, const std::string&, const std::string&, model::ScannerInfo& s,
                                   activity::Logger*) {
      if (!c.answers) return false;
      s.Model = c.deviceModel;
      s.SupportsPlaten = true;
      s.SupportsADF = true;
      s.SupportsDuplex = c.deviceDuplex;
      return true;
    };
    auto r = hub.post("/api/profiles/p_hp/probe", "");
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = parse(r.body);
    EXPECT_EQ(got["online"], c.wantOnline);
    EXPECT_EQ(got["hasEscl"], c.answers);
    EXPECT_EQ(got["statusText"], c.wantStatus);
    EXPECT_EQ(got["model"], c.wantModel);
    EXPECT_EQ(got["supportsDuplex"], c.wantDuplex);
    EXPECT_EQ(got["supportsAdf"], true);
    // Compares the store as well: a merge made only for the answer would pass the checks above and
    // fail here.
    auto stored = hub.store->GetScanner("p_hp");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Model, c.wantModel);
    EXPECT_EQ(stored->SupportsDuplex, c.wantDuplex);
  }
}

TEST(Concurrency, SlowRequestDoesNotStallOthers) {
  Hub hub;
  std::promise<void> release;
  // A shared future lets several waiting probes be released by the single set_value below.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> probing{false};
  // This probe blocks until the test lets go. It stands for a device that takes very long to
  // answer.
  hub.manager->Probes.Native = [&, released](const Context&, const std::string&, int64_t, model::ScannerInfo&,
                                             activity::Logger*) {
    probing = true;
    released.wait();
    return false;
  };
  std::vector<std::future<testhttp::Response>> slow;
  // Six requests are held at the same time. launch::async starts each in its own thread at once; a
  // deferred one would not run before get().
  for (int i = 0; i < 6; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return hub.post("/api/scanners/probe", R"({"ip":"127.0.0.2"})"); }));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!probing && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Set by the first probe to arrive. It shows that a handler is really blocked before the other
  // requests are tried.
  ASSERT_TRUE(probing);
  // A connection that sends half a header holds nothing either.
  testhttp::Conn half(hub.port());
  ASSERT_TRUE(half.Send("GET /api/state HTTP/1.1\r\nHo"));
  // While every probe is still held, other requests are answered.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(hub.get("/api/auth/status").status, 200);
    EXPECT_EQ(hub.get("/api/state").status, 200);
  }
  EXPECT_EQ(hub.get("/").status, 200);
  // A wait of zero only looks. "timeout" means the six are still pending, so the answers above
  // came during the block and not after it.
  for (auto& f : slow) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  // Every held request finishes normally once released. No device answered, and that is still a
  // 200.
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

TEST(Concurrency, ClientThatStopsReadingHoldsUpNeitherOthersNorClose) {
  Hub hub;
  testhttp::Conn greedy(hub.port());
  ASSERT_TRUE(greedy.Ok());
  std::string many;
  // Each request is 36 bytes, so this comes to 720,000 bytes. The state answers they ask for are
  // never read.
  for (int i = 0; i < 20000; ++i) many += "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n";
  // Pipelined requests whose answers are never read: the server's writes
  // to this client end up waiting.
  auto sender = std::async(std::launch::async, [&] { return greedy.Send(many); });
  // Gives the sender time to get going and the unread answers time to pile up before the other
  // clients are tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(hub.get("/api/auth/status").status, 200);
  hub.srv->Close();  // must return although a write to `greedy` is stuck
  // Comes after Close, because Send may be stuck until the server ends the connection. The thread
  // uses greedy and many by reference, so it has to finish before they go out of scope. Its result
  // is not checked, as a broken-off send is expected.
  sender.wait();
}

TEST(Concurrency, HeaderMustArriveWithinTheLimit) {
  HubOptions o;
  // Short enough to test, and well below the five seconds the test itself allows for the close.
  o.server.http.readHeaderTimeout = std::chrono::milliseconds(300);
  Hub hub(o);
  testhttp::Conn slow(hub.port());
  // Not even the request line is complete, so the server has no request to answer and can only
  // wait or give up.
  ASSERT_TRUE(slow.Send("GET /api/sta"));
  std::string got;
  EXPECT_TRUE(slow.WaitClosed(got, std::chrono::seconds(5)));
  EXPECT_EQ(hub.get("/api/auth/status").status, 200);

  // Between requests a kept-alive connection may idle past the limit; the
  // limit counts again from the next request's first bytes.
  testhttp::Conn kept(hub.port());
  ASSERT_TRUE(kept.Send("GET /api/auth/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reads the answer to its end. Only then is the connection between two requests, and nothing of
  // this answer can be taken for the next one.
  EXPECT_EQ(testhttp::ReadResponse(kept, std::chrono::seconds(5)).status, 200);
  // 700 ms is more than twice the limit of 300 ms, so a limit that kept running between requests
  // would have closed the connection by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(kept.Send("GET /api/auth/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(testhttp::ReadResponse(kept, std::chrono::seconds(5)).status, 200);
  // These first bytes start the limit again, and since the rest never comes the server must close,
  // just as on a fresh connection.
  ASSERT_TRUE(kept.Send("GET /api/auth"));
  std::string rest;
  EXPECT_TRUE(kept.WaitClosed(rest, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace servertest
