/*
 * Sends one short HTTP GET to the loopback port through libcurl and folds each kind of failure
 * into an empty string, so a caller tests for emptiness instead of handling errors.
 */
#include "app/local_hub.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace tolvane::app {

std::string probeRunningLocalHub(int port) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  std::string url = base + "/api/auth/status";
  CURL* c = curl_easy_init();
  if (!c) return "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 400L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string makes libcurl ignore the proxy environment variables, so the loopback
  // request goes straight to this machine.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The body is not read.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) -> size_t { return s * n; });
  long status = 0;
  bool ok = curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200;
  curl_easy_cleanup(c);
  return ok ? base : "";
}

}  // namespace tolvane::app
