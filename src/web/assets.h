#pragma once
// The web client's files, embedded into the program at build time.

#include <cstddef>
#include <string_view>

namespace tolvane::web {

struct Asset {
  const char* name;          // "index.html", "app.js", "style.css"
  const char* contentType;   // from the file extension
  const char* data;
  size_t size;

  std::string_view Bytes() const { return {data, size}; }
};

// The file with this name (no leading slash), or null.
const Asset* Lookup(std::string_view name);

extern const Asset kAssets[];
extern const size_t kAssetCount;

}  // namespace tolvane::web
