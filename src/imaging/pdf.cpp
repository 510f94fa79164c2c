#include "imaging/pdf.h"

namespace tolvane::imaging {

Result<void> BuildFromJPEGs(std::span<const std::string>, std::string_view, const PDFWriter&) {
  return Fail("not implemented");
}
Result<std::string> BuildFromJPEGs(std::span<const std::string>, std::string_view) {
  return Fail("not implemented");
}

}  // namespace tolvane::imaging
