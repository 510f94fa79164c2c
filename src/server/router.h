#pragma once
// The route table: a pattern ending in "/" matches every path below it, any
// other pattern only its own path; the longest matching pattern wins. A
// subtree pattern asked for without its final slash is redirected to it.

#include <string>
#include <vector>

#include "server/http.h"

namespace tolvane::server {

class Router {
 public:
  void Handle(std::string pattern, Handler h, bool runsInline = false);

  struct Match {
    const Handler* handler = nullptr;
    bool runsInline = false;
    std::string pattern;
    std::string redirect;  // non-empty: answer 301 to this path
  };
  Match Find(const std::string& path) const;

  // Serves the request (redirects included); unmatched paths get 404.
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    bool runsInline;
  };
  std::vector<Entry> entries_;
};

// The path with "." and ".." elements and doubled slashes removed; a final
// slash is kept. Paths that differ from their clean form are redirected.
std::string CleanPath(const std::string& p);

}  // namespace tolvane::server
