#pragma once
// JSON helpers shared by the stored files and the API: the writer rules
// (two-space indent for files, "<", ">", "&" escaped as \u003c \u003e \u0026,
// invalid UTF-8 replaced) and strict member readers that reject a member of
// the wrong type instead of guessing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Indented by two spaces, no final line feed (config.json, meta.json).
std::string DumpIndented(const ojson& j);
// One line, no final line feed (API answers add their own).
std::string DumpCompact(const ojson& j);

// Parses text into a JSON value; false on any syntax error. Nesting deeper
// than a generous limit is refused so hostile input cannot exhaust the stack.
bool ParseJSON(std::string_view text, json& out);

// Thrown by the strict readers; caught inside the module that decodes.
struct JSONTypeError {
  std::string key;
};

// Strict readers: an absent member or null leaves `out` unchanged; a member
// of another type throws JSONTypeError.
void ReadMember(const json& obj, const char* key, std::string& out);
void ReadMember(const json& obj, const char* key, int64_t& out);
void ReadMember(const json& obj, const char* key, bool& out);
// null or absent list: absent keeps, null empties the list.
void ReadMember(const json& obj, const char* key, std::vector<int64_t>& out);

}  // namespace tolvane
