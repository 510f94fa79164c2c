/*
 * Sends real HTTP requests to a WizardServer on the loopback interface and checks routing, the
 * Host and Origin rules and the exit callback. The fixture puts a server in front of a Wizard
 * whose Install action is a stub, so an accepted request runs through socket, server and wizard
 * without touching the system. Installs run in the background, so tests wait on the wizard before
 * they look at results. The last test calls the Host and Origin rule directly, without a socket.
 */
#include "installer/wizard_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace tolvane::installer {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
};

Answer request(int port, http::verb method, const std::string& target, const std::string& body,
               const std::string& host, const std::string& origin = "") {
  // The blocking calls work without running the io_context. Each request opens its own connection.
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req(method, target, 11);
  // An empty host leaves the header out altogether, which lets a test send a request without Host.
  // The same goes for Origin.
  if (!host.empty()) req.set(http::field::host, host);
  if (!origin.empty()) req.set(http::field::origin, origin);
  req.body() = body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()};
}

class WizardServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WizardActions act;
    act.Install = [](const InstallOptions&, const Progress& p) -> Result<void> {
      p("one line");
      return {};
    };
    wizard = std::make_unique<Wizard>(false, "v1.3.4", InstalledInfo{}, InstallOptions{}, act);
    // The exit callback only counts, so a finish request can be observed without ending the test
    // process.
    auto s = WizardServer::Start(*wizard, [this] { exits++; });
    // A failed assertion leaves SetUp early with server still null, which is why TearDown checks
    // the pointer.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = std::move(*s);
    port = server->Port();
    host = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    // The exit callback uses exits, which is declared after server and so destroyed before it.
    // Closing here comes ahead of both.
    if (server) server->Close();
  }
  std::unique_ptr<Wizard> wizard;
  std::unique_ptr<WizardServer> server;
  std::atomic<int> exits{0};
  int port = 0;
  std::string host;
};

TEST_F(WizardServerTest, ListensOnLoopbackWithAFreePort) {
  EXPECT_GT(port, 0);
  EXPECT_EQ(server->Address(), host);
}

TEST_F(WizardServerTest, ServesThePageAndTheAPI) {
  auto page = request(port, http::verb::get, "/", "", host);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("installForm"), std::string::npos);
  // The query string is cut off before the path is matched, so ?x=1 still reaches the status.
  auto st = request(port, http::verb::get, "/api/status?x=1", "", host);
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.contentType, "application/json");
  EXPECT_EQ(json::parse(st.body)["mode"], "install");
  EXPECT_EQ(request(port, http::verb::get, "/nothing", "", host).status, 404);

  // A port of the wrong type is refused before a run starts, so the next request can still start
  // one.
  auto bad = request(port, http::verb::post, "/api/install", R"({"port": "x"})", host, "http://" + host);
  EXPECT_EQ(bad.status, 400);
  auto ok = request(port, http::verb::post, "/api/install", R"({"port": 9000})", host, "http://" + host);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"started\":true}");
  // The answer to the install request says only that the run has started; its log is complete once
  // the wizard is idle.
  ASSERT_TRUE(wizard->WaitIdle(10s));
  auto after = json::parse(request(port, http::verb::get, "/api/status", "", "localhost:" + std::to_string(port)).body);
  EXPECT_EQ(after["done"], true);
  EXPECT_EQ(after["logs"], json::array({"one line"}));
}

TEST_F(WizardServerTest, OtherHostsAndOriginsAreRefused) {
  // The first three cases fail on Host: foreign name, wrong port, header missing. The other three
  // have a good Host and fail on Origin, including the literal "null" that browsers send for
  // opaque origins.
  struct Case {
    std::string host, origin;
  } cases[] = {
      {"evil.example:" + std::to_string(port), ""},
      {"127.0.0.1:1", ""},
      {"", ""},
      {host, "http://evil.example"},
      {host, "http://127.0.0.1:1"},
      {host, "null"},
  };
  for (auto& c : cases) {
    auto a = request(port, http::verb::post, "/api/install", "{}", c.host, c.origin);
    EXPECT_EQ(a.status, 403) << c.host << " " << c.origin;
  }
  EXPECT_EQ(json::parse(wizard->Snapshot())["running"], false);
  EXPECT_EQ(json::parse(wizard->Snapshot())["done"], false);  // nothing ran
  auto fin = request(port, http::verb::post, "/api/finish", "{}", host, "http://evil.example");
  EXPECT_EQ(fin.status, 403);
  // A refused finish must not reach the exit callback.
  EXPECT_EQ(exits.load(), 0);
}

TEST_F(WizardServerTest, FinishAnswersThenEnds) {
  auto a = request(port, http::verb::post, "/api/finish", R"({"launch":false})", host, "http://" + host);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // The callback may come after the client has its answer, so the test polls for up to 200 × 10
  // ms, about two seconds.
  for (int i = 0; i < 200 && exits.load() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exits.load(), 1);
}

TEST(WizardRequestAllowed, Table) {
  EXPECT_TRUE(WizardRequestAllowed("127.0.0.1:5000", "", 5000));
  // Host names compare without regard to case.
  EXPECT_TRUE(WizardRequestAllowed("LOCALHOST:5000", "http://localhost:5000", 5000));
  EXPECT_TRUE(WizardRequestAllowed("127.0.0.1:5000", "http://127.0.0.1:5000", 5000));
  // The port is mandatory in Host, and an Origin must match in scheme too, so https is refused on
  // the next line.
  EXPECT_FALSE(WizardRequestAllowed("127.0.0.1", "", 5000));
  EXPECT_FALSE(WizardRequestAllowed("127.0.0.1:5000", "https://127.0.0.1:5000", 5000));
  EXPECT_FALSE(WizardRequestAllowed("rebound.example:5000", "", 5000));
}

}  // namespace
}  // namespace tolvane::installer
