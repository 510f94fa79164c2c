#pragma once
// The operating system's service manager as the hub's service mode sees it:
// change requests coming in, status reports going out, and the dispatcher
// that connects the two. Windows: the service control manager. Linux:
// systemd (sd_notify status, SIGTERM/SIGINT as the stop request).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace tolvane::platform {

// Values as the Windows service control manager numbers them.
enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlParamChange = 6;

struct ServiceStatus {
  ServiceState State = ServiceState::Stopped;
  uint32_t Accepts = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// One change request; CurrentStatus is the status the manager last saw
// (what an interrogate is answered with).
struct ChangeRequest {
  uint32_t Cmd = 0;
  ServiceStatus CurrentStatus;
};

using StatusSink = std::function<void(const ServiceStatus&)>;

// Incoming change requests. The dispatcher pushes, the service handler
// waits; Wake lets another thread end a wait (the run function's own end).
class ControlChannel {
 public:
  void Push(ChangeRequest r) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(r);
    }
    cv_.notify_all();
  }
  void Wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }
  // Waits until a request arrives (returned) or woken() holds (nullopt).
  // A pending request wins over woken().
  std::optional<ChangeRequest> Wait(const std::function<bool()>& woken) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || woken(); });
    if (q_.empty()) return std::nullopt;
    ChangeRequest r = q_.front();
    q_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> q_;
};

// The service's body: reads requests, reports status, returns the exit code.
using ServiceExecute = std::function<uint32_t(ControlChannel& requests, const StatusSink& status)>;

// Whether the service manager started this process.
bool StartedByServiceManager();
// Runs the service dispatcher for `name` with exec; returns when the service
// has stopped, with the status the process should end with. Fails when
// there is no service manager to connect to.
Result<int> RunServiceDispatcher(const std::string& name, ServiceExecute exec);
// Tells the service manager that the service is up and serving (systemd's
// READY=1; the Windows manager learns it from the running status).
void NotifyServiceReady();

}  // namespace tolvane::platform
