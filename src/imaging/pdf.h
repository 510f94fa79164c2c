#pragma once
// Minimal PDF 1.4 files with one JPEG image per page, embedded unchanged
// (DCTDecode): no decoding, no re-encoding, only JPEG headers are read.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvane::imaging {

// Receives the finished file in one call; its error is the builder's result.
using PDFWriter = std::function<Result<void>(std::string_view)>;

// Layout "fit": sheets of A4 width with the image's proportions; any other
// layout: A4 sheets (portrait or landscape) with the image centred inside a
// 10-point margin. Pages whose JPEG header does not parse are left out.
// Errors: "нет страниц для создания PDF" (empty list), "не удалось
// декодировать JPEG-страницы для PDF" (no usable page), or the writer's error.
// Nothing is written before the whole file is built.
Result<void> BuildFromJPEGs(std::span<const std::string> pages, std::string_view layout,
                            const PDFWriter& out);

// The same, returning the file.
Result<std::string> BuildFromJPEGs(std::span<const std::string> pages, std::string_view layout);

}  // namespace tolvane::imaging
