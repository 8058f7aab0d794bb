#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/kr/error.h"

namespace kr_sc {

// How deep arrays and objects may nest in a document from outside. The
// services' own documents stay below ten; the limit keeps the recursive
// copies and dumps of a document from running out of stack.
inline constexpr int kMaxJSONDepth = 128;

// Fails with "JSON nested deeper than 128 levels" when the first JSON
// value of text opens more than kMaxJSONDepth arrays and objects inside
// each other; the parsers below make this check first.
kr::Error CheckDepth(std::string_view text);

// Parses a JSON document. The error names the position only, never the
// text around it: the document may hold a secret. A document nested
// deeper than kMaxJSONDepth is refused before it is built:
// "JSON nested deeper than 128 levels".
kr::Result<nlohmann::json> ParseJSON(const std::string& text);

// Like ParseJSON, for the one JSON value at the start of text; whatever
// follows it is not looked at.
kr::Result<nlohmann::json> ParseLeadingJSON(const std::string& text);

// The compact text of doc (a json or an ordered_json). Strings that are not
// valid UTF-8 get U+FFFD in their place instead of failing the whole text.
template <typename Json>
std::string DumpJSON(const Json& doc) {
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The string member key of object, "" when it is absent or null; an error
// when it holds something else.
kr::Result<std::string> StringMember(const nlohmann::json& object, const char* key);

// Text from a remote answer made fit for a one-line message: control
// characters become spaces.
std::string OneLine(std::string text);

}  // namespace kr_sc
