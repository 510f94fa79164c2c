#pragma once
// A streaming JSON writer for the large parts of the state snapshot (the
// document library), producing exactly what the JSON helpers' compact dump
// of the records' ToJSON gives, without building a tree.

#include <string>
#include <string_view>

namespace tolvane::storage {
struct Document;
struct PageMeta;
}  // namespace tolvane::storage

namespace tolvane::server {

// A JSON string literal: quotes, backslash and control characters escaped,
// "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 replaced.
void appendJSONString(std::string& out, std::string_view s);
void appendDocumentJSON(std::string& out, const storage::Document& d);
void appendPageJSON(std::string& out, const storage::PageMeta& p);

}  // namespace tolvane::server
