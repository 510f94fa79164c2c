// Readers of WSD device answers: ProbeMatch addresses, device metadata,
// scanner elements, SOAP faults and the image of a RetrieveImage answer.
// Device documents are read by local element name, any prefix, any case;
// nothing here fails: an unreadable answer leaves the record unchanged.

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "protocol/multipart.h"
#include "protocol/urls.h"
#include "protocol/wsd/wsd.h"
#include "protocol/wsd/wsd_internal.h"
#include "protocol/xml.h"

namespace tolvane::protocol {

namespace {

using wsd::wholeNumber;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isHTTPURL(std::string_view s) { return HasPrefix(s, "http://") || HasPrefix(s, "https://"); }

bool present(std::string_view doc, std::string_view name) { return !XMLAll(doc, name).empty(); }

// The Width values of a resolution list: whole numbers 75..1200, each once, ascending.
std::vector<int64_t> resolutionWidths(std::string_view list) {
  std::vector<int64_t> out;
  for (const auto& w : XMLAll(list, "Width")) {
    auto v = wholeNumber(w);
    if (v && *v >= 75 && *v <= 1200 && std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The size maxima of one source: width above 1000 and below maxW, height above 1000 and below maxH.
void readMaximumSize(std::string_view size, int64_t widthBelow, int64_t heightBelow, int64_t& width,
                     int64_t& height) {
  if (auto w = wholeNumber(XMLFirst(size, "Width")); w && *w > 1000 && *w < widthBelow) width = *w;
  if (auto h = wholeNumber(XMLFirst(size, "Height")); h && *h > 1000 && *h < heightBelow) height = *h;
}

std::string mimeTypeOf(std::string_view contentType) {
  auto lower = ToLowerASCII(contentType);
  auto semi = lower.find(';');
  if (semi != std::string::npos) lower.resize(semi);
  return TrimSpace(lower);
}

}  // namespace

std::vector<std::string> ParseXAddrs(std::string_view doc) {
  std::vector<std::string> out;
  for (const auto& xaddrs : XMLAll(doc, "XAddrs")) {
    std::string_view rest = xaddrs;
    while (!rest.empty()) {
      size_t start = 0;
      while (start < rest.size() && isSpace(rest[start])) ++start;
      size_t end = start;
      while (end < rest.size() && !isSpace(rest[end])) ++end;
      auto piece = rest.substr(start, end - start);
      if (isHTTPURL(piece)) out.emplace_back(piece);
      rest.remove_prefix(end);
    }
  }
  return out;
}

namespace wsd {

std::optional<int64_t> wholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string hostWithPort(std::string_view host, int port) {
  if (port <= 0) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

void parseWSDDeviceMeta(std::string_view doc, model::ScannerInfo& rec) {
  if (auto v = XMLFirst(doc, "Manufacturer"); !v.empty()) rec.Manufacturer = v;
  if (auto v = XMLFirst(doc, "ModelName"); !v.empty()) rec.Model = v;
  if (auto v = XMLFirst(doc, "FriendlyName"); !v.empty())
    rec.Name = v;
  else if (!rec.Model.empty())
    rec.Name = rec.Model;
  if (auto v = XMLFirst(doc, "SerialNumber"); !v.empty()) rec.Serial = v;
}

std::string extractWSDScanServiceURL(std::string_view doc, std::string_view address) {
  for (const auto& hosted : XMLAll(doc, "Hosted")) {
    auto lower = ToLowerASCII(hosted);
    if (lower.find("scanservicetype") == std::string::npos && lower.find("wdp/scan") == std::string::npos &&
        lower.find("scannerservice") == std::string::npos)
      continue;
    auto addr = XMLFirst(hosted, "Address");
    if (isHTTPURL(addr)) return RewriteHostIfNeeded(addr, address);
  }
  return {};
}

void parseWSDElements(std::string_view doc, model::ScannerInfo& rec) {
  if (auto state = XMLFirst(doc, "ScannerState"); !state.empty()) {
    auto lower = ToLowerASCII(state);
    if (lower == "idle")
      rec.StatusText = "Готов (WSD)";
    else if (lower == "stopped")
      rec.StatusText = "Остановлен";
    else if (lower == "processing")
      rec.StatusText = "Сканирует";
    else
      rec.StatusText = state;
  }

  if (present(doc, "Platen")) {
    rec.SupportsPlaten = true;
    auto platen = XMLFirst(doc, "Platen");
    readMaximumSize(XMLFirst(platen, "PlatenMaximumSize"), 20000, 30000, rec.MaxPlatenWidth1000,
                    rec.MaxPlatenHeight1000);
  }

  if (present(doc, "ADF")) {
    rec.SupportsADF = true;
    auto adf = XMLFirst(doc, "ADF");
    auto duplex = ToLowerASCII(TrimSpace(XMLFirst(doc, "ADFSupportsDuplex")));
    rec.SupportsDuplex = duplex == "true" || duplex == "1";
    readMaximumSize(XMLFirst(adf, "ADFMaximumSize"), 20000, 60000, rec.MaxADFWidth1000, rec.MaxADFHeight1000);
  }

  // Devices list their resolutions per source, in PlatenResolutions and
  // ADFResolutions (Widths/Width, Heights/Height); a plain Resolutions
  // element is read first where a device sends one.
  std::vector<int64_t> dpis;
  if (present(doc, "Resolutions")) {
    dpis = resolutionWidths(XMLFirst(doc, "Resolutions"));
  } else {
    dpis = resolutionWidths(XMLFirst(doc, "PlatenResolutions"));
    if (dpis.empty()) dpis = resolutionWidths(XMLFirst(doc, "ADFResolutions"));
  }
  if (!dpis.empty()) rec.SupportedDPIs = std::move(dpis);
}

WSDImage extractWSDImage(std::string_view contentType, std::string_view body) {
  if (HasPrefix(ToLowerASCII(contentType), "image/")) return {std::string(body), mimeTypeOf(contentType)};

  auto parts = ParseMultipart(body, contentType);
  for (const auto& p : parts) {
    auto it = p.Headers.find("content-type");
    if (it == p.Headers.end()) continue;
    if (HasPrefix(ToLowerASCII(it->second), "image/") && p.Body.size() > 100) return {p.Body, mimeTypeOf(it->second)};
  }
  // Some devices send the image part without a type of its own.
  for (const auto& p : parts) {
    std::string type;
    if (auto it = p.Headers.find("content-type"); it != p.Headers.end()) type = ToLowerASCII(it->second);
    if (type.find("xml") == std::string::npos && type.find("soap") == std::string::npos && p.Body.size() > 100)
      return {p.Body, "image/jpeg"};
  }
  if (auto jpeg = ExtractJPEGBytes(body); jpeg && jpeg->size() > 100) return {std::move(*jpeg), "image/jpeg"};
  return {};
}

bool isNoMoreImagesFault(std::string_view text) {
  auto lower = ToLowerASCII(text);
  return lower.find("noimagesavailable") != std::string::npos || lower.find("inputsourceempty") != std::string::npos ||
         lower.find("adfempty") != std::string::npos;
}

bool isFatalWSDDeviceFault(std::string_view text) {
  auto lower = ToLowerASCII(text);
  return lower.find("busy") != std::string::npos || lower.find("notready") != std::string::npos ||
         lower.find("coveropen") != std::string::npos || lower.find("jam") != std::string::npos;
}

std::string extractSoapFault(std::string_view body, int status) {
  auto text = XMLFirst(body, "Text");
  auto value = XMLFirst(body, "Value");
  if (!text.empty() && !value.empty()) return text + " (" + value + ")";
  if (!text.empty()) return text;
  if (!value.empty()) return value;
  return fmt::format("HTTP {}", status);
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  auto hex = [&](unsigned char c) { out += fmt::format("\\x{:02x}", c); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            hex(c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence stays as it is; any other byte is escaped.
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (c >= 0xf5) len = 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = 0;
    if (ok) {
      cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
      for (size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3f);
      }
      ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
           !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      hex(c);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f)
      out += fmt::format("\\u{:04x}", cp);
    else
      out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace wsd
}  // namespace tolvane::protocol
