// Routing, the static web client, CORS, answer forms and the HTTP layer's
// own limits, against a real server on loopback.

#include <gtest/gtest.h>

#include "fixture.h"

namespace servertest {
namespace {

// One row of the route table. The status is compared for every row, while an empty body or
// location leaves that part of the answer open: a row with "" as its body does not claim that the
// answer had none.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;      // expected body prefix ("" = not checked)
  std::string location;  // expected Location ("" = not checked)
};

// gtest builds a new fixture object for each TEST_F, so every test here gets its own hub, and a
// PIN or a paused queue set in one test cannot reach the next.
class Routing : public ::testing::Test {
 protected:
  Hub hub;
};

TEST_F(Routing, RouteTable) {
  // All rows run in order against one hub that holds no profiles, documents or jobs, and several
  // answers depend on that: profiles gives "[]" and clearing the queue counts 0. A row that
  // creates something would change what later rows see. The redirect rows also fix that a query
  // string survives, as "/api/docs?pin=1" becomes "/api/docs/?pin=1".
  const RouteCase cases[] = {
      {"GET", "/index.html", 301, "", "/"},
      {"GET", "/nope.txt", 404, "404 page not found\n", ""},
      {"GET", "/api/nope", 404, "404 page not found\n", ""},
      {"POST", "/api/queue/nope", 404, "404 page not found\n", ""},
      {"GET", "/api/docs", 301, "", "/api/docs/"},
      {"GET", "/api/scanners", 301, "", "/api/scanners/"},
      {"GET", "/api/docs?pin=1", 301, "", "/api/docs/?pin=1"},
      {"GET", "/api/./state", 301, "", "/api/state"},
      {"GET", "/api//state", 301, "", "/api/state"},
      {"GET", "/api/profiles", 200, "[]", ""},
      {"GET", "/api/docs/", 400, "missing doc id\n", ""},
      {"DELETE", "/api/docs/", 400, "missing doc id\n", ""},
      {"GET", "/api/docs/doc_x", 404, "not found\n", ""},
      {"GET", "/api/docs/doc_x/other", 404, "not found\n", ""},
      {"GET", "/api/docs/doc_x/pages/p/other", 404, "not found\n", ""},
      {"GET", "/api/docs/doc_x/pages/p", 404, "not found\n", ""},
      {"GET", "/api/docs/doc_x/pages/p/a/b", 404, "not found\n", ""},
      {"GET", "/api/docs/doc_x/pdf", 404, "not found\n", ""},
      {"GET", "/api/docs/doc_x/zip", 404, "not found\n", ""},
      {"GET", "/api/scanners/", 400, "missing scanner id\n", ""},
      {"GET", "/api/scanners/abc", 405, "method not allowed\n", ""},
      {"GET", "/api/queue/enqueue", 405, "method not allowed\n", ""},
      {"GET", "/api/settings", 405, "method not allowed\n", ""},
      {"GET", "/api/auth/admin", 405, "method not allowed\n", ""},
      {"GET", "/api/profiles/abc", 405, "method not allowed\n", ""},
      {"GET", "/api/profiles/", 400, "missing profile id\n", ""},
      {"PUT", "/api/profiles", 405, "method not allowed\n", ""},
      {"GET", "/api/scanners/discover", 405, "method not allowed\n", ""},
      {"GET", "/api/scanners/probe", 405, "method not allowed\n", ""},
      {"GET", "/api/queue/cancel", 404, "", ""},  // any method: handled like POST
      {"GET", "/api/queue/clear", 200, "{\"cleared\":0}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = hub.call(c.method, c.target);
    // A transport error ends the whole test, because the remaining rows would most likely fail for
    // the same reason. The checks below are EXPECTs, so one wrong row does not hide the others.
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, c.status);
    // Prefix match: "[]" accepts a body of "[]\n" as well. A body shorter than the expected text
    // makes substr return less, which fails the comparison instead of throwing.
    if (!c.body.empty()) EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
    if (!c.location.empty()) EXPECT_EQ(r.Header("Location"), c.location);
    // Checked for every row, so redirects and 4xx answers must carry the CORS header just as 200
    // answers do.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(Routing, PlainTextAndJSONAnswerForms) {
  // GET is refused on this path with 405, so this is the plain text error form; the cancel call
  // below, with no job to cancel, gives the JSON error form.
  auto plain = hub.get("/api/settings");
  EXPECT_EQ(plain.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.Header("X-Content-Type-Options"), "nosniff");
  auto js = hub.get("/api/queue/cancel");
  EXPECT_EQ(js.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(js.Header("Cache-Control"), "no-store");
  // back() on an empty string is undefined, so an empty body has to stop the test here.
  ASSERT_FALSE(js.body.empty());
  EXPECT_EQ(js.body.back(), '\n');
  EXPECT_EQ(parse(js.body)["error"], "задание не найдено");
}

TEST_F(Routing, IndexPageIsNotCachedScriptIs) {
  auto index = hub.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Cache-Control"), "no-store");
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<html"), std::string::npos);

  auto js = hub.get("/app.js");
  EXPECT_EQ(js.status, 200);
  // Asks for the header's absence, which a comparison with "" might not tell apart from a header
  // sent empty.
  EXPECT_FALSE(js.HasHeader("Cache-Control"));
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  // Compares the bytes that arrived with the length announced, so a cut or padded body shows up.
  EXPECT_EQ(std::to_string(js.body.size()), js.Header("Content-Length"));

  auto css = hub.get("/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");

  // HEAD has to announce the same length as the GET above, although it carries no content.
  auto head = hub.call("HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), js.Header("Content-Length"));
}

TEST_F(Routing, OptionsAnswers204BeforeAnyGuard) {
  // Both PINs are set first and the requests below send neither, so a 204 shows that OPTIONS is
  // answered ahead of the PIN checks. "/nowhere" shows the same for a path without a route, which
  // would otherwise be a 404.
  ASSERT_TRUE(hub.store->UpdateHubSettingsFull("", std::string("1111"), std::string("2222"), -1, std::nullopt));
  for (const char* path : {"/api/settings", "/api/state", "/", "/api/docs/x/pdf", "/nowhere"}) {
    SCOPED_TRACE(path);
    auto r = hub.call("OPTIONS", path);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, X-Scan-Pin, X-Admin-Pin");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  }
}

TEST_F(Routing, BodyOverOneMebibyteIsRefused) {
  // 1024 * 1024 + 10 is 1048586 bytes, ten over the limit. The content is not JSON either, so the
  // 413 also shows that size is judged before the body's form.
  std::string big(1024 * 1024 + 10, 'x');
  auto r = hub.post("/api/queue/enqueue", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(parse(r.body).contains("error"));
  // The server keeps serving.
  EXPECT_EQ(hub.get("/api/auth/status").status, 200);
}

TEST_F(Routing, KeepAliveServesSeveralRequestsOnOneConnection) {
  testhttp::Conn c(hub.port());
  ASSERT_TRUE(c.Ok());
  // Each answer is read in full before the next request goes out, so this covers reuse of the
  // connection, not pipelining. A server that closed after the first answer would fail the second
  // round.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /api/auth/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = testhttp::ReadResponse(c, std::chrono::seconds(5));
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, 200);
  }
}

TEST_F(Routing, MalformedRequestGets400AndServerStaysUp) {
  testhttp::Conn c(hub.port());
  ASSERT_TRUE(c.Send("NOT A REQUEST\r\n\r\n"));
  auto r = testhttp::ReadResponse(c, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 400);
  // A fresh connection, so the second case does not depend on whether the server keeps the first
  // one open after a 400.
  testhttp::Conn c2(hub.port());
  // "%zz" is not a valid percent escape: the request line is well formed and only the decoding of
  // its path can fail.
  ASSERT_TRUE(c2.Send("GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(testhttp::ReadResponse(c2, std::chrono::seconds(5)).status, 400);
  EXPECT_EQ(hub.get("/api/auth/status").status, 200);
}

TEST_F(Routing, ExpectContinueBodyIsRead) {
  testhttp::Conn c(hub.port());
  std::string body = R"({"paused": true})";
  // Only the head goes out here, announcing the 16 bytes of the body. A server that waited for the
  // body without sending the interim answer would let the next read time out.
  ASSERT_TRUE(c.Send("POST /api/queue/pause HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  std::string got;
  // Nothing can follow the interim answer until the body is sent, so reading up to its blank line
  // leaves ReadResponse to see just the final status.
  ASSERT_TRUE(c.ReadUntil(got, "100 Continue\r\n\r\n", std::chrono::seconds(5)));
  ASSERT_TRUE(c.Send(body));
  auto r = testhttp::ReadResponse(c, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse(r.body)["paused"], true);
}

TEST(ServerStart, PortInUseFallsBackToAnotherPort) {
  // Stays alive to the end of the test and so keeps its port taken while the second hub starts.
  Hub first;
  HubOptions o;
  o.listen = "127.0.0.1:" + std::to_string(first.port());
  Hub second(o);
  EXPECT_NE(second.port(), first.port());
  EXPECT_GT(second.port(), 0);
  EXPECT_EQ(second.get("/api/auth/status").status, 200);
  auto st = second.state();
  // The snapshot must name the port really bound, not the one asked for in the options.
  EXPECT_EQ(st["port"], second.port());
  EXPECT_EQ(st["localUrl"], "http://127.0.0.1:" + std::to_string(second.port()));
  bool logged = false;
  for (auto& l : second.log->Lines())
    if (l.find("Tolvane Hub запущен на 0.0.0.0:" + std::to_string(second.port())) != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST(ServerStart, LANURLsUseTheBoundPort) {
  HubOptions o;
  // Replaces the lookup of the machine's own addresses, so the expected list and its order are the
  // same on every host.
  o.server.lanAddresses = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5"}; };
  Hub hub(o);
  auto urls = hub.srv->LANURLs();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "http://192.168.1.20:" + std::to_string(hub.port()));
  EXPECT_EQ(hub.state()["lanUrls"], json(urls));

  HubOptions none;
  none.server.lanAddresses = [] { return std::vector<std::string>{}; };
  Hub lonely(none);
  // The type is checked as well as the emptiness, since a JSON null also counts as empty and a
  // client that loops over the list needs an array.
  EXPECT_TRUE(lonely.state()["lanUrls"].is_array());
  EXPECT_TRUE(lonely.state()["lanUrls"].empty());
}

}  // namespace
}  // namespace servertest
