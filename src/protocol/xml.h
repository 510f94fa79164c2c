#pragma once
// Namespace-blind lookups in device XML by local element name, any prefix,
// case-insensitively; escaping of text placed into SOAP messages; the web
// page title. None of these fail: malformed input gives empty results.

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::protocol {

// Content of the first element named `name` (entities decoded, trimmed), or "".
std::string XMLFirst(std::string_view doc, std::string_view name);
// Contents of every non-overlapping element named `name`, in document order.
std::vector<std::string> XMLAll(std::string_view doc, std::string_view name);

// "&" "<" ">" and the double quote escaped in one pass; the apostrophe stays.
std::string EscapeXML(std::string_view s);

// HTML character references (named, decimal, hexadecimal) decoded;
// unknown or malformed references stay as they are.
std::string DecodeHTMLEntities(std::string_view s);

// First capture of the page-title pattern, trimmed of white space (no entity
// decoding); "" when there is no title element.
std::string FindPageTitle(std::string_view html);

}  // namespace tolvane::protocol
