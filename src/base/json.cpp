#include "base/json.h"

#include <limits>

namespace tolvane {
namespace {

std::string escapeHTMLChars(std::string s) {
  // Only strings can hold these characters in serialised JSON, so a plain
  // replacement is exact. U+2028 and U+2029 break JavaScript string literals.
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string DumpIndented(const ojson& j) {
  return escapeHTMLChars(j.dump(2, ' ', false, ojson::error_handler_t::replace));
}

std::string DumpCompact(const ojson& j) {
  return escapeHTMLChars(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

bool ParseJSON(std::string_view text, json& out) {
  constexpr int kMaxDepth = 256;
  int depth = 0;
  bool tooDeep = false;
  json::parser_callback_t cb = [&](int d, json::parse_event_t ev, json&) {
    if (ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) {
      depth = d;
      if (d > kMaxDepth) tooDeep = true;
    }
    return !tooDeep;
  };
  out = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  (void)depth;
  if (tooDeep || out.is_discarded()) {
    out = json();
    return false;
  }
  return true;
}

void ReadMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) throw JSONTypeError{key};
  out = it->get<std::string>();
}

void ReadMember(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw JSONTypeError{key};
    out = static_cast<int64_t>(v);
    return;
  }
  if (!it->is_number_integer()) throw JSONTypeError{key};
  out = it->get<int64_t>();
}

void ReadMember(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) throw JSONTypeError{key};
  out = it->get<bool>();
}

void ReadMember(const json& obj, const char* key, std::vector<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_null()) {
    out.clear();
    return;
  }
  if (!it->is_array()) throw JSONTypeError{key};
  std::vector<int64_t> v;
  v.reserve(it->size());
  for (auto& e : *it) {
    if (e.is_number_unsigned()) {
      auto u = e.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw JSONTypeError{key};
      v.push_back(static_cast<int64_t>(u));
    } else if (e.is_number_integer()) {
      v.push_back(e.get<int64_t>());
    } else {
      throw JSONTypeError{key};
    }
  }
  out = std::move(v);
}

}  // namespace tolvane
