#include "protocol/xml.h"

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/strings.h"
#include "protocol/patterns.h"

namespace tolvane::protocol {
namespace {

// Device documents are bytes, not always valid UTF-8: Latin-1 makes every
// byte one character, so the dot and negated classes match any byte.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Element patterns, one per name; names come from driver code, so the
// cache stays small. A bound keeps it small even if that ever changes.
constexpr size_t kMaxCachedNames = 128;

class ElementPatterns {
 public:
  std::shared_ptr<const RE2> Get(std::string_view name) {
    {
      std::shared_lock lk(mu_);
      auto it = cache_.find(name);
      if (it != cache_.end()) return it->second;
    }
    std::string quoted = RE2::QuoteMeta(re2::StringPiece(name.data(), name.size()));
    std::string text = "(?is)<(?:[A-Za-z0-9_.-]+:)?" + quoted + "(?:\\s[^>]*)?>(.*?)</(?:[A-Za-z0-9_.-]+:)?" +
                       quoted + ">";
    auto re = std::make_shared<const RE2>(text, patternOptions());
    if (!re->ok()) return nullptr;
    std::unique_lock lk(mu_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    // Past the bound the pattern serves this one call only.
    if (cache_.size() < kMaxCachedNames) cache_.emplace(std::string(name), re);
    return re;
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const RE2>, std::less<>> cache_;
};

ElementPatterns& elementPatterns() {
  static auto* p = new ElementPatterns();  // lives for the process; used from any thread
  return *p;
}

std::string cleanContent(std::string_view raw) { return TrimSpace(DecodeHTMLEntities(raw)); }

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Numeric references to C1 controls mean the Windows-1252 characters (HTML rule).
constexpr uint16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

struct Entity {
  const char* name;
  uint32_t cp;
};
// The named references that show up in device documents and web pages.
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},    {"iexcl", 0xA1},    {"cent", 0xA2},    {"pound", 0xA3},    {"curren", 0xA4},
    {"yen", 0xA5},     {"brvbar", 0xA6},   {"sect", 0xA7},    {"uml", 0xA8},      {"copy", 0xA9},
    {"ordf", 0xAA},    {"laquo", 0xAB},    {"not", 0xAC},     {"shy", 0xAD},      {"reg", 0xAE},
    {"macr", 0xAF},    {"deg", 0xB0},      {"plusmn", 0xB1},  {"sup2", 0xB2},     {"sup3", 0xB3},
    {"acute", 0xB4},   {"micro", 0xB5},    {"para", 0xB6},    {"middot", 0xB7},   {"cedil", 0xB8},
    {"sup1", 0xB9},    {"ordm", 0xBA},     {"raquo", 0xBB},   {"frac14", 0xBC},   {"frac12", 0xBD},
    {"frac34", 0xBE},  {"iquest", 0xBF},   {"Agrave", 0xC0},  {"Aacute", 0xC1},   {"Acirc", 0xC2},
    {"Atilde", 0xC3},  {"Auml", 0xC4},     {"Aring", 0xC5},   {"AElig", 0xC6},    {"Ccedil", 0xC7},
    {"Egrave", 0xC8},  {"Eacute", 0xC9},   {"Ecirc", 0xCA},   {"Euml", 0xCB},     {"Igrave", 0xCC},
    {"Iacute", 0xCD},  {"Icirc", 0xCE},    {"Iuml", 0xCF},    {"ETH", 0xD0},      {"Ntilde", 0xD1},
    {"Ograve", 0xD2},  {"Oacute", 0xD3},   {"Ocirc", 0xD4},   {"Otilde", 0xD5},   {"Ouml", 0xD6},
    {"times", 0xD7},   {"Oslash", 0xD8},   {"Ugrave", 0xD9},  {"Uacute", 0xDA},   {"Ucirc", 0xDB},
    {"Uuml", 0xDC},    {"Yacute", 0xDD},   {"THORN", 0xDE},   {"szlig", 0xDF},    {"agrave", 0xE0},
    {"aacute", 0xE1},  {"acirc", 0xE2},    {"atilde", 0xE3},  {"auml", 0xE4},     {"aring", 0xE5},
    {"aelig", 0xE6},   {"ccedil", 0xE7},   {"egrave", 0xE8},  {"eacute", 0xE9},   {"ecirc", 0xEA},
    {"euml", 0xEB},    {"igrave", 0xEC},   {"iacute", 0xED},  {"icirc", 0xEE},    {"iuml", 0xEF},
    {"eth", 0xF0},     {"ntilde", 0xF1},   {"ograve", 0xF2},  {"oacute", 0xF3},   {"ocirc", 0xF4},
    {"otilde", 0xF5},  {"ouml", 0xF6},     {"divide", 0xF7},  {"oslash", 0xF8},   {"ugrave", 0xF9},
    {"uacute", 0xFA},  {"ucirc", 0xFB},    {"uuml", 0xFC},    {"yacute", 0xFD},   {"thorn", 0xFE},
    {"yuml", 0xFF},    {"OElig", 0x152},   {"oelig", 0x153},  {"Scaron", 0x160},  {"scaron", 0x161},
    {"Yuml", 0x178},   {"fnof", 0x192},    {"circ", 0x2C6},   {"tilde", 0x2DC},   {"ensp", 0x2002},
    {"emsp", 0x2003},  {"thinsp", 0x2009}, {"zwnj", 0x200C},  {"zwj", 0x200D},    {"lrm", 0x200E},
    {"rlm", 0x200F},   {"ndash", 0x2013},  {"mdash", 0x2014}, {"lsquo", 0x2018},  {"rsquo", 0x2019},
    {"sbquo", 0x201A}, {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"bdquo", 0x201E},  {"dagger", 0x2020},
    {"Dagger", 0x2021}, {"bull", 0x2022},  {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032},
    {"Prime", 0x2033}, {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"oline", 0x203E}, {"euro", 0x20AC},
    {"trade", 0x2122}, {"larr", 0x2190},   {"uarr", 0x2191},  {"rarr", 0x2192},   {"darr", 0x2193},
    {"harr", 0x2194},  {"minus", 0x2212},  {"le", 0x2264},    {"ge", 0x2265},     {"ne", 0x2260},
    {"infin", 0x221E}, {"numero", 0x2116},
};
// Legacy names that HTML also accepts without the closing semicolon.
constexpr const char* kBareEntities[] = {"amp", "lt", "gt", "quot", "nbsp", "copy", "reg"};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decodes one reference at s[i] == '&'; returns the bytes consumed (0: not a reference).
size_t decodeOne(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = false;
    if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) {
      hex = true;
      ++j;
    }
    size_t digits = j;
    uint32_t cp = 0;
    bool overflow = false;
    while (j < s.size()) {
      char c = s[j];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (hex && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      if (cp > 0x10FFFF)
        overflow = true;
      else
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      ++j;
    }
    if (j == digits) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    if (overflow || cp > 0x10FFFF || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
      cp = 0xFFFD;
    else if (cp >= 0x80 && cp <= 0x9F)
      cp = kWindows1252[cp - 0x80];
    appendUTF8(out, cp);
    return j - i;
  }
  size_t k = j;
  while (k < s.size() && k - j < 32 && isAlnum(s[k])) ++k;
  if (k == j) return 0;
  std::string_view name = s.substr(j, k - j);
  if (k < s.size() && s[k] == ';') {
    for (const auto& e : kEntities)
      if (name == e.name) {
        appendUTF8(out, e.cp);
        return k + 1 - i;
      }
  }
  // Without a semicolon only the legacy names count, as the longest prefix.
  for (const char* bare : kBareEntities) {
    std::string_view b(bare);
    if (HasPrefix(name, b)) {
      for (const auto& e : kEntities)
        if (b == e.name) {
          appendUTF8(out, e.cp);
          return 1 + b.size();
        }
    }
  }
  return 0;
}

}  // namespace

std::string DecodeHTMLEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      size_t n = decodeOne(s, i, out);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string XMLFirst(std::string_view doc, std::string_view name) {
  std::shared_ptr<const RE2> re = elementPatterns().Get(name);
  if (!re) return {};
  re2::StringPiece cap;
  if (!RE2::PartialMatch(re2::StringPiece(doc.data(), doc.size()), *re, &cap)) return {};
  return cleanContent(std::string_view(cap.data(), cap.size()));
}

std::vector<std::string> XMLAll(std::string_view doc, std::string_view name) {
  std::vector<std::string> out;
  std::shared_ptr<const RE2> re = elementPatterns().Get(name);
  if (!re) return out;
  re2::StringPiece in(doc.data(), doc.size());
  re2::StringPiece cap;
  while (!in.empty() && RE2::FindAndConsume(&in, *re, &cap)) out.push_back(cleanContent(std::string_view(cap.data(), cap.size())));
  return out;
}

std::string EscapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FindPageTitle(std::string_view html) {
  re2::StringPiece cap;
  if (!RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), pageTitlePattern(), &cap)) return {};
  return TrimSpace(std::string_view(cap.data(), cap.size()));
}

}  // namespace tolvane::protocol
