#pragma once
// One event-stream client: a queue of at most four serialised snapshots
// that the broadcaster fills without waiting and the connection drains.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/http.h"
#include "server/server.h"

namespace tolvane::server {

class sseClient : public EventFeed, public std::enable_shared_from_this<sseClient> {
 public:
  static constexpr size_t kCapacity = 4;
  using Frame = std::shared_ptr<const std::string>;

  explicit sseClient(std::weak_ptr<Server> srv) : srv_(std::move(srv)) {}

  // The first snapshot goes out before anything queued.
  void SetFirst(Frame f);
  // Adds without waiting; when full the oldest pending snapshot is dropped.
  void Offer(Frame f);
  // Frames waiting to be sent (tests).
  size_t Pending();
  void wake();

  void Attach(std::function<void()> wake) override;
  std::shared_ptr<const std::string> Pop() override;
  bool Ended() override;
  void Detach() override;

 private:
  std::weak_ptr<Server> srv_;
  std::mutex mu_;  // leaf lock of this client's queue
  Frame first_;
  std::deque<Frame> q_;
  std::function<void()> wake_;
  bool detached_ = false;
};

// "event: state\ndata: <json>\n\n".
std::string FrameState(std::string_view snapshot);

}  // namespace tolvane::server
