#include "protocol/urls.h"

#include <optional>

#include "base/strings.h"

namespace tolvane::protocol {
namespace {

// A URL split into the five components of RFC 3986 (section 3), each kept
// as the text it was written with.
struct URLParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validPercentEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    }
  return true;
}

// Host and port of an authority: "user@host:port", "[v6]:port".
struct HostPort {
  std::string userinfo;  // with its "@", or empty
  std::string host;      // without brackets
  bool bracketed = false;
  std::optional<std::string> port;
};

std::optional<HostPort> splitAuthority(std::string_view a) {
  HostPort hp;
  if (size_t at = a.rfind('@'); at != std::string_view::npos) {
    hp.userinfo = std::string(a.substr(0, at + 1));
    a.remove_prefix(at + 1);
  }
  std::string_view rest;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(a.substr(1, close - 1));
    hp.bracketed = true;
    rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    size_t colon = a.rfind(':');
    hp.host = std::string(a.substr(0, colon == std::string_view::npos ? a.size() : colon));
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
    for (char c : hp.host)
      if (c == '[' || c == ']' || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
          c == '`' || c == '{' || c == '|' || c == '}')
        return std::nullopt;
  }
  if (!rest.empty()) {
    std::string_view p = rest.substr(1);
    for (char c : p)
      if (!isDigit(c)) return std::nullopt;
    hp.port = std::string(p);
  }
  return hp;
}

// The generic split of RFC 3986 appendix B, plus the checks that make a
// text not a URL: control bytes, broken percent escapes, a bad scheme, a
// bad host or port.
std::optional<URLParts> parseURL(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  URLParts u;
  size_t i = 0;
  // Scheme: letters first, up to the first ':' that precedes any '/', '?', '#'.
  size_t stop = s.find_first_of(":/?#");
  if (stop != std::string_view::npos && s[stop] == ':') {
    if (stop == 0) return std::nullopt;  // ":foo" has an empty scheme
    std::string_view sch = s.substr(0, stop);
    bool ok = isAlpha(sch[0]);
    for (char c : sch)
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') ok = false;
    if (!ok) return std::nullopt;
    u.scheme = std::string(sch);
    i = stop + 1;
  }
  std::string_view rest = s.substr(i);
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (HasPrefix(rest, "//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash == std::string_view::npos ? rest.size() : slash);
    if (!splitAuthority(auth)) return std::nullopt;
    u.authority = std::string(auth);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  u.path = std::string(rest);
  if (!validPercentEscapes(u.path) ||
      (u.authority && !validPercentEscapes(*u.authority)))
    return std::nullopt;
  // A relative path whose first segment holds a colon would read as a scheme.
  if (!u.scheme && !u.authority) {
    std::string_view first = std::string_view(u.path).substr(0, u.path.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  return u;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (HasPrefix(in, "../")) {
      in.remove_prefix(3);
    } else if (HasPrefix(in, "./")) {
      in.remove_prefix(2);
    } else if (HasPrefix(in, "/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (HasPrefix(in, "/../") || in == "/..") {
      if (in == "/..")
        in = "/";
      else
        in.remove_prefix(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t start = in.front() == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      size_t len = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, len));
      in.remove_prefix(len);
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(const URLParts& base, std::string_view ref) {
  if (base.authority && base.path.empty()) return std::string(1, '/').append(ref);
  size_t last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(ref);
  return base.path.substr(0, last + 1) + std::string(ref);
}

// RFC 3986 section 5.3.
std::string recompose(const URLParts& u) {
  std::string out;
  if (u.scheme) out += *u.scheme + ":";
  if (u.authority) out += "//" + *u.authority;
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

}  // namespace

std::string ResolveRelativeURL(std::string_view base, std::string_view ref) {
  if (HasPrefix(ref, "http://") || HasPrefix(ref, "https://")) return std::string(ref);
  auto b = parseURL(base);
  auto r = parseURL(ref);
  if (!b || !r) return std::string(ref);

  // RFC 3986 section 5.2.2, strict form.
  URLParts t;
  if (r->scheme) {
    t.scheme = r->scheme;
    t.authority = r->authority;
    t.path = removeDotSegments(r->path);
    t.query = r->query;
  } else {
    if (r->authority) {
      t.authority = r->authority;
      t.path = removeDotSegments(r->path);
      t.query = r->query;
    } else {
      if (r->path.empty()) {
        t.path = b->path;
        t.query = r->query ? r->query : b->query;
      } else {
        if (r->path.front() == '/')
          t.path = removeDotSegments(r->path);
        else
          t.path = removeDotSegments(mergePaths(*b, r->path));
        t.query = r->query;
      }
      t.authority = b->authority;
    }
    t.scheme = b->scheme;
  }
  t.fragment = r->fragment;
  return recompose(t);
}

std::string RewriteHostIfNeeded(std::string_view url, std::string_view address) {
  if (url.empty() || address.empty()) return std::string(url);
  auto u = parseURL(url);
  if (!u) return std::string(url);
  HostPort hp;
  if (u->authority) {
    auto split = splitAuthority(*u->authority);
    if (!split) return std::string(url);
    hp = *split;
  }
  const std::string& host = hp.host;
  bool replace = host.empty() || host == "0.0.0.0" || EqualFold(host, "localhost") || HasPrefix(host, "127.") ||
                 HasPrefix(host, "BRN") || HasPrefix(host, "BRW");
  if (!replace) return std::string(url);

  std::string addr(address);
  if (addr.find(':') != std::string::npos && addr.front() != '[') addr = std::string(1, '[').append(addr).append("]");
  std::string auth = hp.userinfo + addr;
  if (hp.port && !hp.port->empty()) auth += ":" + *hp.port;
  u->authority = auth;
  // A host-less URL such as "http:/WSD/Scan" gains one; a path must then start with '/'.
  if (!u->path.empty() && u->path.front() != '/') u->path.insert(0, 1, '/');
  return recompose(*u);
}

}  // namespace tolvane::protocol
