/*
 * Finds an embedded file by exact name with a linear table scan.
 */
#include "web/assets.h"

namespace tolvane::web {

const Asset* Lookup(std::string_view name) {
  for (size_t i = 0; i < kAssetCount; ++i)
    if (name == kAssets[i].name) return &kAssets[i];
  return nullptr;
}

}  // namespace tolvane::web
