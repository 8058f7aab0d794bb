#pragma once

#include <string>
#include <string_view>

namespace kr_json {

// The text without the white space between tokens; white space inside
// strings stays. For checks that re-indenting changed nothing else.
inline std::string Compact(std::string_view text) {
  std::string out;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace kr_json
