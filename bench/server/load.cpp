// Load runs against a real hub on 127.0.0.1 (all traffic stays on loopback):
//   fanout    500 event-stream clients; time until a broadcast reached the last
//   api       requests/s and p99 of /api/auth/status and /api/state while the
//             500 streams stay connected (optionally the same against nginx)
//   slowloris 300 connections sending their header one byte per second; other
//             clients' latency meanwhile, and when each slow one was closed
// Usage: server_load [--nginx-port N] [--seconds S] [--conns C]
// Every loop is bounded in count and time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

using Clock = std::chrono::steady_clock;

namespace {

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one length-framed answer on a kept-alive connection.
bool readAnswer(int fd, std::string& buf) {
  for (;;) {
    size_t he = buf.find("\r\n\r\n");
    if (he != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > he) cl = buf.find("content-length: ");
      if (cl != std::string::npos && cl < he) {
        size_t len = std::stoul(buf.substr(cl + 16));
        if (buf.size() >= he + 4 + len) {
          buf.erase(0, he + 4 + len);
          return true;
        }
      } else {
        return false;  // every answer measured here carries a length
      }
    }
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

struct LoadResult {
  double rps = 0;
  double p50 = 0, p99 = 0;  // milliseconds
  long errors = 0;
};

LoadResult runLoad(int port, const std::string& path, int conns, double seconds) {
  std::vector<std::vector<double>> lat(conns);
  std::atomic<long> errors{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      int fd = connectTo(port);
      if (fd < 0) {
        ++errors;
        return;
      }
      std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      std::string buf;
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!sendAll(fd, req) || !readAnswer(fd, buf)) {
          ++errors;
          close(fd);
          fd = connectTo(port);
          buf.clear();
          if (fd < 0) return;
          continue;
        }
        lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      close(fd);
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  LoadResult r;
  r.errors = errors;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.rps = all.size() / seconds;
  r.p50 = all[all.size() / 2];
  r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// Event-stream clients read by one epoll thread, counting state events.
struct Streams {
  std::vector<int> fds;
  std::vector<std::atomic<int>> events;
  std::vector<std::string> tails;
  std::atomic<bool> stop{false};
  std::thread reader;
  int ep = -1;

  explicit Streams(int n) : events(n), tails(n) {}

  bool open(int port) {
    ep = epoll_create1(0);
    for (size_t i = 0; i < events.size(); ++i) {
      int fd = connectTo(port);
      if (fd < 0 || !sendAll(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
      fds.push_back(fd);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    reader = std::thread([this] { loop(); });
    return true;
  }

  void loop() {
    epoll_event evs[256];
    char buf[1 << 16];
    static const std::string needle = "event: state";
    while (!stop) {
      int n = epoll_wait(ep, evs, 256, 100);
      for (int k = 0; k < n; ++k) {
        size_t i = evs[k].data.u64;
        ssize_t got = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) continue;
        // Count occurrences across read boundaries with a short tail.
        std::string s = tails[i] + std::string(buf, static_cast<size_t>(got));
        size_t p = 0;
        while ((p = s.find(needle, p)) != std::string::npos) {
          events[i]++;
          p += needle.size();
        }
        tails[i] = s.size() > needle.size() ? s.substr(s.size() - (needle.size() - 1)) : s;
      }
    }
  }

  int minEvents() const {
    int m = INT32_MAX;
    for (auto& e : events) m = std::min(m, e.load());
    return m;
  }

  ~Streams() {
    stop = true;
    if (reader.joinable()) reader.join();
    for (int fd : fds) close(fd);
    if (ep >= 0) close(ep);
  }
};

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return pred();
}

void slowloris(int port, int conns) {
  std::printf("\n== slowloris: %d connections sending one header byte per second\n", conns);
  const std::string header = "GET /api/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  std::vector<int> fds;
  std::vector<double> closedAfter(conns, -1);
  auto start = Clock::now();
  for (int i = 0; i < conns; ++i) fds.push_back(connectTo(port));
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    // One byte per connection per second, for at most 20 seconds.
    for (size_t pos = 0; pos < header.size() && !stop && pos < 20; ++pos) {
      for (int i = 0; i < conns; ++i) {
        if (fds[i] < 0 || closedAfter[i] >= 0) continue;
        if (send(fds[i], header.data() + pos, 1, MSG_NOSIGNAL) != 1) {
          if (closedAfter[i] < 0) closedAfter[i] = std::chrono::duration<double>(Clock::now() - start).count();
        }
        char c;
        ssize_t n = recv(fds[i], &c, 1, MSG_DONTWAIT);
        if (n == 0 && closedAfter[i] < 0) closedAfter[i] = std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // Meanwhile a normal client keeps asking.
  std::vector<double> lat;
  long failures = 0;
  auto until = start + std::chrono::seconds(12);
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    int fd = connectTo(port);
    std::string buf;
    bool ok = fd >= 0 && sendAll(fd, "GET /api/auth/status HTTP/1.1\r\nHost: x\r\n\r\n") && readAnswer(fd, buf);
    if (fd >= 0) close(fd);
    if (!ok) ++failures;
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  dripper.join();
  // Closed connections read EOF.
  for (int i = 0; i < conns; ++i) {
    if (fds[i] < 0) continue;
    if (closedAfter[i] < 0) {
      char c;
      timeval tv{0, 1000};
      setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (recv(fds[i], &c, 1, 0) == 0) closedAfter[i] = -2;  // closed, time unknown (after the run)
    }
    close(fds[i]);
  }
  std::sort(lat.begin(), lat.end());
  std::vector<double> closed;
  int open = 0;
  for (double c : closedAfter) {
    if (c >= 0) closed.push_back(c);
    if (c == -1) ++open;
  }
  std::sort(closed.begin(), closed.end());
  std::printf("other client: %zu requests, %ld failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", lat.size(), failures,
              lat.empty() ? 0 : lat[lat.size() / 2], lat.empty() ? 0 : lat[lat.size() * 99 / 100],
              lat.empty() ? 0 : lat.back());
  if (!closed.empty())
    std::printf("slow connections closed by the hub: %zu of %d, after %.1f s (first) / %.1f s (median) / %.1f s (last); "
                "still open: %d\n",
                closed.size(), conns, closed.front(), closed[closed.size() / 2], closed.back(), open);
}

}  // namespace

int main(int argc, char** argv) {
  int nginxPort = 0, conns = 16, streams = 500;
  std::string nginxRoot;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--nginx-port") nginxPort = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--conns") conns = std::atoi(argv[i + 1]);
    if (a == "--streams") streams = std::atoi(argv[i + 1]);
    if (a == "--nginx-root") nginxRoot = argv[i + 1];
  }
  tolvane::server::Options so;
  if (const char* t = std::getenv("TOLVANE_IO_THREADS")) so.http.ioThreads = std::atoi(t);
  benchhub::Hub hub(20, 5, 20, so);
  int port = hub.srv->Port();
  std::printf("hub on 127.0.0.1:%d, snapshot %zu bytes\n", port, hub.srv->buildStateBytes().size());
  if (!nginxRoot.empty()) {
    // nginx serves the very bytes the hub answers.
    int fd = connectTo(port);
    std::string buf;
    if (fd >= 0 && sendAll(fd, "GET /api/auth/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
      char tmp[4096];
      ssize_t n;
      while ((n = recv(fd, tmp, sizeof tmp, 0)) > 0) buf.append(tmp, static_cast<size_t>(n));
    }
    if (fd >= 0) close(fd);
    size_t he = buf.find("\r\n\r\n");
    std::ofstream(nginxRoot + "/status.json", std::ios::binary) << (he == std::string::npos ? "" : buf.substr(he + 4));
  }

  {
    std::printf("\n== fanout: %d event-stream clients\n", streams);
    Streams s(streams);
    if (!s.open(port)) {
      std::printf("could not open the streams\n");
      return 1;
    }
    auto t0 = Clock::now();
    bool all = waitFor([&] { return s.minEvents() >= 1; }, std::chrono::seconds(30));
    std::printf("all first events: %s in %.1f ms (clients registered: %zu)\n", all ? "yes" : "NO",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), hub.srv->sseClientCount());
    std::vector<double> lastArrival;
    for (int round = 1; round <= 20; ++round) {
      int want = s.minEvents() + 1;
      auto b0 = Clock::now();
      hub.srv->BroadcastState();
      bool ok = waitFor([&] { return s.minEvents() >= want; }, std::chrono::seconds(10));
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - b0).count();
      if (ok) lastArrival.push_back(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(lastArrival.begin(), lastArrival.end());
    if (!lastArrival.empty())
      std::printf("broadcast reached the last of %d clients: median %.2f ms, worst %.2f ms (%zu/20 rounds)\n", streams,
                  lastArrival[lastArrival.size() / 2], lastArrival.back(), lastArrival.size());

    std::printf("\n== api load with the %d streams connected (%d connections, %.0f s each)\n", streams, conns, seconds);
    for (const char* path : {"/api/auth/status", "/api/state"}) {
      auto r = runLoad(port, path, conns, seconds);
      std::printf("%-18s %9.0f req/s  p50 %.3f ms  p99 %.3f ms  errors %ld\n", path, r.rps, r.p50, r.p99, r.errors);
    }
  }

  if (nginxPort > 0) {
    std::printf("\n== side by side: hub /api/auth/status vs nginx static file of the same bytes (%d connections)\n",
                conns);
    auto h = runLoad(port, "/api/auth/status", conns, seconds);
    auto n = runLoad(nginxPort, "/status.json", conns, seconds);
    std::printf("hub   %9.0f req/s  p99 %.3f ms\nnginx %9.0f req/s  p99 %.3f ms\nratio hub/nginx %.2f\n", h.rps, h.p99,
                n.rps, n.p99, n.rps > 0 ? h.rps / n.rps : 0);
  }

  slowloris(port, 300);
  return 0;
}
