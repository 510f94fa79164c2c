#include "server/router.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tolvane::server {

namespace {

// The path in its escaped form for a Location header: unreserved characters
// and the path's sub-delimiters stay, every other byte is %XX.
std::string escapePath(std::string_view p) { return PercentEncode(p, "-_.~$&+,/:;=@"); }

void redirect(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string loc = escapePath(path);
  if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
  w.Header().Set("Location", loc);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (getOrHead) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (r.method == "GET") (void)w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", loc));
}

}  // namespace

std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? p : "/" + p;
  std::vector<std::string_view> parts;
  std::string_view rest = in;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  if (out.empty()) out = "/";
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

void Router::Handle(std::string pattern, Handler h, bool runsInline) {
  entries_.push_back({std::move(pattern), std::move(h), runsInline});
}

Router::Match Router::Find(const std::string& path) const {
  Match m;
  // A subtree asked for without its slash goes to the subtree, unless the
  // bare path has a route of its own.
  bool exact = false, subtree = false;
  for (auto& e : entries_) {
    if (e.pattern == path) exact = true;
    if (e.pattern.size() == path.size() + 1 && e.pattern.back() == '/' && HasPrefix(e.pattern, path)) subtree = true;
  }
  if (subtree && !exact) {
    m.redirect = path + "/";
    m.runsInline = true;
    return m;
  }
  const Entry* best = nullptr;
  for (auto& e : entries_) {
    bool match = e.pattern.back() == '/' ? HasPrefix(path, e.pattern) : e.pattern == path;
    if (match && (!best || e.pattern.size() > best->pattern.size())) best = &e;
  }
  if (best) {
    m.handler = &best->handler;
    m.runsInline = best->runsInline;
    m.pattern = best->pattern;
  }
  return m;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) return redirect(w, r, clean);
  }
  Match m = Find(r.path);
  if (!m.redirect.empty()) return redirect(w, r, m.redirect);
  if (!m.handler) return NotFound(w);
  (*m.handler)(w, r);
}

}  // namespace tolvane::server
