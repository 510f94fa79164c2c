#pragma once
// The HTTP client every driver uses towards a device: one exchange per call,
// a fresh connection each time, a time limit on the whole exchange, no
// certificate or host-name check (devices carry self-signed certificates),
// no proxy, HTTP/1.1, and cancellation through the caller's Context.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvane::protocol {

// Sent with every request to a device.
inline constexpr std::string_view kUserAgent = "TolvaneHub/1.0";

// Upper bound on an answer body read into memory. Scanned pages of several
// megabytes fit many times over; a device that streams without end is cut off.
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{256} << 20;

// Settings of one driver's client. Cheap to copy; holds no connection.
struct HTTPClient {
  std::chrono::milliseconds Timeout{30000};  // whole exchange: connect, TLS, send, wait, read
  int64_t MaxBodyBytes = kDefaultMaxBodyBytes;
};

HTTPClient NewScannerHTTPClient(std::chrono::milliseconds timeout);

// Answer header fields in arrival order; names compare ASCII case-insensitively.
class HeaderFields {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of the name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HTTPResponse {
  int Status = 0;  // 0 when no answer came (transport failure)
  HeaderFields Headers;
  std::string Body;
  std::optional<Error> Err;  // transport, time-out, cancellation or read error
  bool Ok() const { return !Err.has_value(); }
};

// One request and its whole answer. `body` absent = a request without body;
// `contentType` empty = no Content-Type; `extraHeaders` replace earlier
// values of the same name. No status code is an error here. A cancelled or
// expired context aborts a transfer in progress and comes back as an error
// whose kind is Canceled or Deadline.
HTTPResponse DoHTTP(const Context& ctx, const HTTPClient& client, std::string_view method, std::string_view url,
                    std::string_view contentType = {}, const std::optional<std::string>& body = std::nullopt,
                    const std::map<std::string, std::string>* extraHeaders = nullptr);

}  // namespace tolvane::protocol
