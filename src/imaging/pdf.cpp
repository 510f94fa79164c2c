// PDF 1.4 writer: catalogue, page tree, and per page a page object, its
// content stream and its JPEG image, followed by the cross-reference table.

#include "imaging/pdf.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "imaging/image.h"

namespace tolvane::imaging {

namespace {

// A4 in points of 1/72 inch: 210 mm / 25.4 × 72 = 595.28 and 297 mm gives 841.89.
constexpr double kA4Width = 595.28;
constexpr double kA4Height = 841.89;
constexpr double kMargin = 10;

// Holds views, not copies: jpegBytes points into the caller's string, so an entry is valid only
// while the page list lives.
struct pageEntry {
  std::string_view jpegBytes;
  int width = 0;
  int height = 0;
  std::string_view colorSpace;
  bool invertedCMYK = false;
};

std::vector<pageEntry> collectPages(std::span<const std::string> pages) {
  std::vector<pageEntry> out;
  for (const std::string& p : pages) {
    if (p.size() < 10) continue;
    auto info = ReadJPEGInfo(p);
    // A zero side must not get through, since the layout code divides by both width and height.
    if (!info || info->Width <= 0 || info->Height <= 0) continue;
    pageEntry e;
    e.jpegBytes = p;
    e.width = info->Width;
    e.height = info->Height;
    if (info->Components == 1) {
      e.colorSpace = "/DeviceGray";
    } else if (info->Components == 4) {
      // A four-channel image under an RGB colour space is unreadable to
      // viewers; CMYK data is declared as such.
      e.colorSpace = "/DeviceCMYK";
      // Matters for four-channel images alone; it later adds a Decode array to the image object.
      e.invertedCMYK = info->AdobeInverted;
    } else {
      e.colorSpace = "/DeviceRGB";
    }
    out.push_back(e);
  }
  return out;
}

// Collects the file text and notes the byte offset at which each object starts, which the
// cross-reference table needs. BeginObject has to come directly before the object's own text, once
// for each number.
class PDFBuffer {
 public:
  // Object numbers start at 1, so there is one slot more than objects and slot 0 stays unused.
  explicit PDFBuffer(size_t objects) : offsets_(objects + 1, 0) {}
  std::string& Data() { return buf_; }

  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(buf_), f, std::forward<Args>(args)...);
  }
  void BeginObject(int num) {
    offsets_[static_cast<size_t>(num)] = buf_.size();
    Printf("{} 0 obj\n", num);
  }
  void EndObject() { buf_ += "\nendobj\n"; }
  size_t Offset(size_t num) const { return offsets_[num]; }

 private:
  std::string buf_;
  std::vector<size_t> offsets_;
};

}  // namespace

Result<std::string> BuildFromJPEGs(std::span<const std::string> pages, std::string_view layout) {
  if (pages.empty()) return Fail("нет страниц для создания PDF");
  const std::vector<pageEntry> entries = collectPages(pages);
  if (entries.empty()) return Fail("не удалось декодировать JPEG-страницы для PDF");

  const int n = static_cast<int>(entries.size());
  // Object 1 is the catalogue, 2 the page tree, then three per page. Two pages give 8 objects,
  // with the page objects at 3 and 6.
  const int objects = 3 * n + 2;
  PDFBuffer pdf(static_cast<size_t>(objects));
  size_t jpegTotal = 0;
  for (const auto& e : entries) jpegTotal += e.jpegBytes.size();
  pdf.Data().reserve(jpegTotal + 600 * static_cast<size_t>(n) + 20 * static_cast<size_t>(objects) + 256);

  pdf.Data() += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

  pdf.BeginObject(1);
  pdf.Data() += "<< /Type /Catalog /Pages 2 0 R >>";
  pdf.EndObject();

  pdf.BeginObject(2);
  pdf.Data() += "<< /Type /Pages /Kids [";
  // These point to objects not written yet; that works because the numbers follow from k alone.
  for (int k = 0; k < n; k++) pdf.Printf(" {} 0 R", 3 * k + 3);
  pdf.Printf(" ] /Count {} >>", n);
  pdf.EndObject();

  const bool fit = layout == "fit";
  for (int k = 0; k < n; k++) {
    const pageEntry& e = entries[static_cast<size_t>(k)];
    const double w = e.width, h = e.height;
    double pw, ph, dw, dh, x, y;
    if (fit) {
      pw = kA4Width;
      // A 1000 × 2000 image gets a sheet of 595.28 × 1190.56.
      ph = h * kA4Width / w;
      dw = pw;
      dh = ph;
      x = y = 0;
    } else {
      const bool portrait = e.height >= e.width;
      pw = portrait ? kA4Width : kA4Height;
      ph = portrait ? kA4Height : kA4Width;
      // The smaller ratio keeps both sides inside the margins, and small images are enlarged too.
      // A 1000 × 1000 image counts as portrait: s = 0.57528, drawn 575.28 wide at x = 10, y =
      // 133.305.
      const double s = std::min((pw - 2 * kMargin) / w, (ph - 2 * kMargin) / h);
      dw = w * s;
      dh = h * s;
      x = (pw - dw) * 0.5;
      y = (ph - dh) * 0.5;
    }
    const int pageObj = 3 * k + 3, contentObj = 3 * k + 4, imageObj = 3 * k + 5;

    pdf.BeginObject(pageObj);
    pdf.Printf(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] /Resources << /XObject << /Im0 {} 0 R >> >> "
        "/Contents {} 0 R >>",
        pw, ph, imageObj, contentObj);
    pdf.EndObject();

    // An image is drawn into a unit square, so the matrix scales it to dw × dh and moves its lower
    // left corner to x, y. Built beforehand because its length goes into the dictionary.
    const std::string drawing = fmt::format("q\n{:.2f} 0 0 {:.2f} {:.2f} {:.2f} cm\n/Im0 Do\nQ\n", dw, dh, x, y);
    pdf.BeginObject(contentObj);
    pdf.Printf("<< /Length {} >>\nstream\n{}endstream", drawing.size(), drawing);
    pdf.EndObject();

    pdf.BeginObject(imageObj);
    pdf.Printf("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {} /BitsPerComponent 8 ", e.width,
               e.height, e.colorSpace);
    // Reversing the range of each of the four channels makes viewers undo the inversion while the
    // JPEG bytes stay as they are.
    if (e.invertedCMYK) pdf.Data() += "/Decode [1 0 1 0 1 0 1 0] ";
    pdf.Printf("/Filter /DCTDecode /Length {} >>\nstream\n", e.jpegBytes.size());
    pdf.Data() += e.jpegBytes;
    pdf.Data() += "\nendstream";
    pdf.EndObject();
  }

  const size_t xref = pdf.Data().size();
  // Entry 0 heads the list of free objects. Each entry must be exactly 20 bytes, hence the space
  // before the newline.
  pdf.Printf("xref\n0 {}\n0000000000 65535 f \n", objects + 1);
  for (int i = 1; i <= objects; i++) pdf.Printf("{:010d} 00000 n \n", pdf.Offset(static_cast<size_t>(i)));
  pdf.Printf("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects + 1, xref);
  // Data() returns a reference, so without the move the whole file would be copied.
  return std::move(pdf.Data());
}

Result<void> BuildFromJPEGs(std::span<const std::string> pages, std::string_view layout, const PDFWriter& out) {
  auto file = BuildFromJPEGs(pages, layout);
  if (!file) return Fail(std::move(file.error()));
  return out(*file);
}

}  // namespace tolvane::imaging
