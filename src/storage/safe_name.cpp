/*
 * Turns a title into a file name by replacing separators and reserved characters with "_": "A/B:
 * 1" becomes "A_B_ 1", and a blank title gets a fixed name.
 */
#include "base/strings.h"
#include "storage/store.h"

namespace tolvane::storage {

std::string SafeFileName(std::string_view title) {
  std::string s(TrimSpace(title));
  if (s.empty()) return "Tolvane_Document";
  for (char& c : s) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return s;
}

}  // namespace tolvane::storage
