// The parts of the HTTP layer that need no network code: headers, query
// parsing, percent-decoding and the plain answer forms.

#include <cstdio>

#include "base/strings.h"
#include "server/http.h"

namespace tolvane::server {

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  list_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { list_.emplace_back(std::string(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (auto& [k, v] : list_)
    if (EqualFold(k, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (auto& kv : list_)
    if (EqualFold(kv.first, name)) return true;
  return false;
}


std::string Request::Query(std::string_view key) const {
  // Pairs are split at "&"; a pair holding ";" or a bad escape is skipped,
  // as form decoding does.
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    bool okK = true, okV = true;
    std::string dk = PercentDecode(k, true, &okK);
    if (!okK || dk != key) continue;
    std::string dv = PercentDecode(v, true, &okV);
    if (!okV) continue;
    return dv;
  }
  return "";
}

void PlainError(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { PlainError(w, 404, "404 page not found"); }

void WriteJSONText(ResponseWriter& w, int status, std::string_view jsonText) {
  auto& h = w.Header();
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string body;
  body.reserve(jsonText.size() + 1);
  body += jsonText;
  body += '\n';
  (void)w.Write(body);
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace tolvane::server
