#pragma once

#include <string>
#include <string_view>

namespace kr_trim {

// Removes every line comment: from each "//" to the end of its line, the
// line break kept. Purely textual: a "//" inside a string counts too.
std::string TrimInlineComment(std::string_view text);

// Removes every block comment: each shortest span from "/*" to the next
// "*/", line breaks inside included. An unterminated "/*" stays.
std::string TrimBlockComment(std::string_view text);

}  // namespace kr_trim
