/*
 * Checks DoHTTP over real sockets: what it sends, what it returns, and how it ends when a device
 * misbehaves. Nearly all tests start a FakeHTTPServer, make the call, and compare the response
 * with what the server recorded. The failure tests separate two cases: with no answer the status
 * is 0, while a transfer that breaks off later keeps the status and the bytes already read. Time
 * limits come from two places, the client and the context, and the tests make one much longer than
 * the other so that it is clear which one acted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <cstdlib>
#include <thread>

#include "protocol/http.h"
#include "protocol/toolbox/fake_http.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tolvane::protocol {
namespace {

using tolvane::testing::FakeHTTPServer;
using tolvane::testing::FakeRequest;
using tolvane::testing::FakeResponse;
using namespace std::chrono_literals;

// An empty value removes the variable on both platforms, which is how the proxy test clears up.
void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty())
    unsetenv(name);
  else
    setenv(name, value.c_str(), 1);
#endif
}

// Shared by most tests, including the one with eight threads, so DoHTTP has to work with a const
// client used by several callers at once.
const HTTPClient kClient = NewScannerHTTPClient(5000ms);

TEST(DoHTTP, SendsUserAgentTypeBodyAndExtraHeaders) {
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest&) { return FakeResponse::Text(201, "made"); });
  // Used by the second request only; the first passes a null pointer and so shows the default
  // User-Agent.
  std::map<std::string, std::string> extra{{"soapaction", "urn:x"}, {"user-agent", "Other/2"}};
  auto r = DoHTTP(Context::Background(), kClient, "POST", srv.URL() + "/eSCL/ScanJobs", "text/xml; charset=utf-8",
                  std::string("<doc/>"), nullptr);
  ASSERT_TRUE(r.Ok()) << r.Err->Text();
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, "made");
  EXPECT_EQ(r.Headers.Get("content-type"), "text/xml");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, "/eSCL/ScanJobs");
  EXPECT_EQ(reqs[0].Headers["user-agent"], "TolvaneHub/1.0");
  EXPECT_EQ(reqs[0].Headers["content-type"], "text/xml; charset=utf-8");
  EXPECT_EQ(reqs[0].Body, "<doc/>");
  // No "Expect" header may be sent, even on a request with a body.
  EXPECT_EQ(reqs[0].Headers.count("expect"), 0u);

  r = DoHTTP(Context::Background(), kClient, "DELETE", srv.URL() + "/job", "", std::nullopt, &extra);
  ASSERT_TRUE(r.Ok());
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Method, "DELETE");
  EXPECT_EQ(reqs[1].Headers["user-agent"], "Other/2");  // an extra header replaces the default
  EXPECT_EQ(reqs[1].Headers["soapaction"], "urn:x");
  EXPECT_EQ(reqs[1].Headers.count("content-type"), 0u);  // no type, no body: none sent
  // Looked up in Raw because the Headers map has lower-cased names. The caller's "soapaction" goes
  // out as "Soapaction".
  EXPECT_NE(reqs[1].Raw.find("\r\nSoapaction: urn:x"), std::string::npos);  // canonical name form
  EXPECT_EQ(reqs[1].Body, "");
}

// A 503 or 404 is a complete answer: Ok() is true and the caller has to look at Status.
TEST(DoHTTP, StatusCodesAreNotErrors) {
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest& q) {
    auto r = FakeResponse::Text(q.Target == "/busy" ? 503 : 404, "try later", "text/plain");
    r.Headers.emplace_back("Retry-After", "1");
    r.Headers.emplace_back("X-Multi", "a");
    // Differs from the line above only in letter case. Both must be found under one name, in the
    // order they were sent.
    r.Headers.emplace_back("x-multi", "b");
    return r;
  });
  auto r = DoHTTP(Context::Background(), kClient, "GET", srv.URL() + "/busy");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "try later");
  EXPECT_EQ(r.Headers.Get("RETRY-AFTER"), "1");
  EXPECT_EQ(r.Headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  r = DoHTTP(Context::Background(), kClient, "GET", srv.URL() + "/missing");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Status, 404);
}

TEST(DoHTTP, FollowsRedirectsAsBrowsersDo) {
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest& q) {
    if (q.Target == "/old") {
      // The empty content type keeps that header out of the redirect answer.
      FakeResponse r = FakeResponse::Text(303, "", "");
      r.Headers.emplace_back("Location", "/new");
      r.Headers.emplace_back("X-Hop", "first");
      return r;
    }
    return FakeResponse::Text(200, q.Method + " " + q.Target, "text/plain");
  });
  auto r = DoHTTP(Context::Background(), kClient, "POST", srv.URL() + "/old", "text/xml", std::string("<x/>"));
  ASSERT_TRUE(r.Ok()) << r.Err->Text();
  EXPECT_EQ(r.Status, 200);
  // The server echoes what it got: after the 303 the POST has become a GET, and the relative
  // Location was resolved against the same server.
  EXPECT_EQ(r.Body, "GET /new");
  EXPECT_FALSE(r.Headers.Has("X-Hop"));  // only the final answer's header fields
}

TEST(DoHTTP, EveryRequestOnAFreshConnection) {
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest&) {
    // An answer that invites keep-alive: the client must still not reuse it.
    FakeResponse r = FakeResponse::Text(200, "ok");
    return r;
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(DoHTTP(Context::Background(), kClient, "GET", srv.URL() + "/").Ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The version must be the last thing on the request line. For "GET / HTTP/1.1" it starts at 6
  // and the line ends at 14, which is 8 more.
  for (const auto& q : reqs) EXPECT_EQ(q.Raw.find("HTTP/1.1"), q.Raw.find("\r\n") - 8);
  // Three connections, each served once. The server counts a connection
  // after the client already has its answer, so give it a moment.
  for (int i = 0; i < 200 && srv.Finished() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Each connection serves one request, so three finished connections for three requests means
  // none was reused. The wait above is limited to 200 turns of 10 ms.
  EXPECT_EQ(srv.Finished(), 3);
}

// The rows cover a call that never connects, a peer that closes in silence, and input that is no
// valid HTTP request. In each the error stands alone, with status 0 and neither headers nor body.
TEST(DoHTTP, TransportFailuresCarryNothingElse) {
  struct Case {
    const char* what;
    std::string url;
    std::string method;
  };
  FakeHTTPServer closer("127.0.0.3", [](const FakeRequest&) { return FakeResponse::Of(FakeResponse::Mode::CloseAtOnce); });
  const Case cases[] = {
      {"refused", "http://127.0.0.4:1/x", "GET"},
      {"closed without answer", closer.URL() + "/x", "GET"},
      {"bad url", "http://bad host/x", "GET"},
      {"not http", "file:///etc/passwd", "GET"},
      {"bad method", "http://127.0.0.4:1/x", "GE T"},
      {"empty url", "", "GET"},
  };
  for (const auto& c : cases) {
    auto r = DoHTTP(Context::Background(), kClient, c.method, c.url);
    EXPECT_FALSE(r.Ok()) << c.what;
    EXPECT_EQ(r.Status, 0) << c.what;
    EXPECT_TRUE(r.Body.empty()) << c.what;
    EXPECT_TRUE(r.Headers.empty()) << c.what;
  }
}

// The request is read but never answered, so the 300 ms limit has to cover the wait for the first
// byte as well.
TEST(DoHTTP, TimeLimitCoversAHangingDevice) {
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest&) { return FakeResponse::Of(FakeResponse::Mode::Hang); });
  auto r = DoHTTP(Context::Background(), NewScannerHTTPClient(300ms), "GET", srv.URL() + "/slow");
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(IsCanceled(*r.Err));  // the client's own limit, not the caller's context
}

TEST(DoHTTP, EndlessAnswerStopsAtTheTimeLimitWithWhatWasRead) {
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest&) { return FakeResponse::Of(FakeResponse::Mode::Endless); });
  auto r = DoHTTP(Context::Background(), NewScannerHTTPClient(400ms), "GET", srv.URL() + "/stream");
  ASSERT_FALSE(r.Ok());
  // The headers arrived before the limit struck, so the status is kept beside the error, along
  // with the body read so far.
  EXPECT_EQ(r.Status, 200);
  EXPECT_GT(r.Body.size(), 0u);
}

TEST(DoHTTP, BodyCapEndsAnOversizedAnswer) {
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest&) { return FakeResponse::Of(FakeResponse::Mode::Endless); });
  // Long enough that the size cap, not the time limit, is meant to end this transfer.
  HTTPClient c = NewScannerHTTPClient(20000ms);
  // 1 MiB, or 16 of the server's 64 KiB blocks. Reaching the cap is an error, and the body kept
  // never exceeds it.
  c.MaxBodyBytes = 1 << 20;
  auto r = DoHTTP(Context::Background(), c, "GET", srv.URL() + "/stream");
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Status, 200);
  EXPECT_LE(r.Body.size(), size_t{1} << 20);
}

TEST(DoHTTP, ReadFailureKeepsStatusHeadersAndPartialBody) {
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Of(FakeResponse::Mode::CloseMidBody);
    r.Headers.emplace_back("Content-Type", "image/jpeg");
    // The server announces all 10000 bytes and sends the first 5000, which is the half expected
    // back.
    r.Body = std::string(10000, 'p');
    return r;
  });
  auto r = DoHTTP(Context::Background(), kClient, "GET", srv.URL() + "/page");
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.Body, std::string(5000, 'p'));
}

TEST(DoHTTP, CancelAbortsATransferInProgress) {
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest&) { return FakeResponse::Of(FakeResponse::Mode::Hang); });
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> sent{false};
  std::thread canceller([&] {
    // Waits until the request has arrived, so the cancel interrupts a running transfer and not a
    // call that has yet to start.
    srv.WaitForRequest("GET", "/", 5s);
    sent = true;
    ctx.Cancel();
  });
  // With a limit of 60 s, a quick return can only come from the cancel.
  auto r = DoHTTP(ctx, NewScannerHTTPClient(60000ms), "GET", srv.URL() + "/hang");
  // Joined ahead of the assertions, since a failed ASSERT returns and a joinable thread must not
  // be destroyed.
  canceller.join();
  EXPECT_TRUE(sent);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err->Is(ErrorKind::Canceled)) << r.Err->Text();
  EXPECT_EQ(r.Status, 0);
}

TEST(DoHTTP, ContextDeadlineAndEarlierCancel) {
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest&) { return FakeResponse::Of(FakeResponse::Mode::Hang); });
  // Here the context has the shorter limit, 200 ms against 60 s, and the error must be of kind
  // Deadline, not Canceled.
  auto r = DoHTTP(Context::Background().WithTimeout(200ms), NewScannerHTTPClient(60000ms), "GET", srv.URL() + "/");
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err->Is(ErrorKind::Deadline)) << r.Err->Text();

  Context done = Context::Background().WithCancel();
  done.Cancel();
  // The deadline request above did reach the server, so the count is compared with its earlier
  // value and not with zero.
  size_t before = srv.Requests().size();
  r = DoHTTP(done, kClient, "GET", srv.URL() + "/");
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(IsCanceled(*r.Err));
  EXPECT_EQ(srv.Requests().size(), before);  // nothing sent
}

TEST(DoHTTP, NoProxyEvenWhenTheEnvironmentNamesOne) {
  FakeHTTPServer proxy("127.0.0.3", [](const FakeRequest&) { return FakeResponse::Text(200, "via proxy"); });
  FakeHTTPServer dev("127.0.0.2", [](const FakeRequest&) { return FakeResponse::Text(200, "direct"); });
  // Both spellings are set, so whichever one an HTTP library reads is covered.
  setEnv("http_proxy", proxy.URL());
  setEnv("HTTP_PROXY", proxy.URL());
  // Cleared so that an exemption from the environment cannot be the reason for the direct answer.
  setEnv("no_proxy", "");
  auto r = DoHTTP(Context::Background(), kClient, "GET", dev.URL() + "/");
  // Removed before the assertions: a failed ASSERT leaves the function, and the variables would
  // then stay set for later tests.
  setEnv("http_proxy", "");
  setEnv("HTTP_PROXY", "");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Body, "direct");
  EXPECT_TRUE(proxy.Requests().empty());
}

#ifndef _WIN32
// A TLS device with a self-signed certificate for another name: openssl's
// own test server stands in for it.
TEST(DoHTTP, AcceptsAnyDeviceCertificate) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
  // The process id keeps test runs that overlap from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("tolvane-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
  std::string mk = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=printer.invalid -keyout " + key +
                   " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(mk.c_str()), 0);
  std::mt19937 rng(std::random_device{}());
  // A port from 20000 to 39999, picked at random because openssl is given a fixed number and a
  // constant one could be in use.
  int port = 20000 + static_cast<int>(rng() % 20000);
  std::string accept = "127.0.0.2:" + std::to_string(port);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    freopen("/dev/null", "r", stdin);
    execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", cert.c_str(),
           "-key", key.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit leaves the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  HTTPResponse r;
  // The server needs time to start, so failed calls are repeated up to 100 times with 50 ms
  // between them.
  for (int i = 0; i < 100; ++i) {
    r = DoHTTP(Context::Background(), kClient, "GET", "https://" + accept + "/");
    if (r.Ok()) break;
    std::this_thread::sleep_for(50ms);
  }
  // The child is stopped and reaped, and the files removed, before any assertion can leave the
  // test.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r.Ok()) << r.Err->Text();
  EXPECT_EQ(r.Status, 200);
  EXPECT_FALSE(r.Body.empty());
}
#endif

TEST(DoHTTP, ManyClientsAtOnce) {
  // Echoes the target, so an answer delivered to the wrong caller would not match its path.
  FakeHTTPServer srv("127.0.0.2", [](const FakeRequest& q) { return FakeResponse::Text(200, q.Target); });
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      // Eight threads with five distinct paths each make the 40 expected below. The thread number
      // is captured by value because the outer loop goes on changing it.
      for (int i = 0; i < 5; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = DoHTTP(Context::Background(), kClient, "GET", srv.URL() + path);
        if (r.Ok() && r.Body == path) ++good;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(good, 40);
}

}  // namespace
}  // namespace tolvane::protocol
