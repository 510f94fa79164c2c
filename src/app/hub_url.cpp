#include "app/hub_url.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/strings.h"
#include "platform/env.h"

namespace tolvane::app {
namespace {

// Query-component decoding: '+' is a space; a bad escape fails.
bool unescapeQuery(std::string_view s, std::string& out) {
  bool ok = true;
  out = PercentDecode(s, true, &ok);
  return ok;
}

std::string escapeQuery(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string currentOSUser() { return TrimSpace(platform::GetEnv("USERNAME")); }

std::string appendUserQueryFor(const std::string& url, const std::string& user) {
  if (user.empty()) return url;
  // A URL with control characters or spaces does not parse.
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7f) return url;
  std::string rest = url, fragment;
  bool hasFragment = false;
  if (auto h = rest.find('#'); h != std::string::npos) {
    fragment = rest.substr(h);
    rest.resize(h);
    hasFragment = true;
  }
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  // Values in name order; each name keeps its values in the order given.
  std::map<std::string, std::vector<std::string>> params;
  if (!query.empty()) {
    for (auto& part : Split(query, '&')) {
      if (part.empty()) continue;
      std::string k = part, v;
      if (auto eq = part.find('='); eq != std::string::npos) {
        k = part.substr(0, eq);
        v = part.substr(eq + 1);
      }
      std::string dk, dv;
      if (!unescapeQuery(k, dk) || !unescapeQuery(v, dv)) continue;  // malformed pairs are dropped
      params[dk].push_back(dv);
    }
  }
  auto it = params.find("user");
  if (it != params.end() && !it->second.empty() && !it->second.front().empty()) return url;
  params["user"] = {user};
  std::string enc;
  for (auto& [k, vs] : params)
    for (auto& v : vs) {
      if (!enc.empty()) enc += '&';
      enc += escapeQuery(k) + "=" + escapeQuery(v);
    }
  return rest + "?" + enc + (hasFragment ? fragment : "");
}

std::string appendUserQuery(const std::string& url) { return appendUserQueryFor(url, currentOSUser()); }

std::string normalizeRemoteURL(const std::string& remote) {
  std::string r = TrimSpace(remote);
  if (!HasPrefix(r, "http://") && !HasPrefix(r, "https://")) r = "http://" + r;
  return r;
}

int portOfListenAddr(const std::string& addr) {
  std::string a = TrimSpace(addr);
  auto colon = a.rfind(':');
  if (a.empty() || colon == std::string::npos) return 8787;
  // host:port as the server reads it: an IPv6 host is bracketed, so a bare
  // IPv6 address ("::1") or a host with colons of its own has no port part.
  if (a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string::npos || close + 1 != colon) return 8787;
  } else if (a.find(':') != colon) {
    return 8787;
  }
  std::string p = a.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return 8787;
  int v = std::stoi(p);
  return v > 0 && v <= 65535 ? v : 8787;
}

}  // namespace tolvane::app
