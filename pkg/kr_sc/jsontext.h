#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/kr/error.h"

namespace kr_sc {

// Parses a JSON document. The error names the position only, never the
// text around it: the document may hold a secret.
kr::Result<nlohmann::json> ParseJSON(const std::string& text);

// The string member key of object, "" when it is absent or null; an error
// when it holds something else.
kr::Result<std::string> StringMember(const nlohmann::json& object, const char* key);

// Text from a remote answer made fit for a one-line message: control
// characters become spaces.
std::string OneLine(std::string text);

}  // namespace kr_sc
