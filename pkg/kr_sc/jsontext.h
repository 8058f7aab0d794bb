#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/kr/error.h"

namespace kr_sc {

// Parses a JSON document. The error names the position only, never the
// text around it: the document may hold a secret.
kr::Result<nlohmann::json> ParseJSON(const std::string& text);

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
