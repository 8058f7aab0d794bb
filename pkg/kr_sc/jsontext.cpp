#include "pkg/kr_sc/jsontext.h"

#include <algorithm>

namespace kr_sc {

kr::Result<nlohmann::json> ParseJSON(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    size_t end = std::min(text.size(), e.byte == 0 ? size_t{0} : e.byte - 1);
    size_t line = 1, column = 1;
    for (size_t i = 0; i < end; i++) {
      if (text[i] == '\n') {
        line++;
        column = 1;
      } else {
        column++;
      }
    }
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return kr::Error("empty JSON document");
    return kr::Error("invalid JSON at line " + std::to_string(line) + ", column " +
                     std::to_string(column));
  } catch (const nlohmann::json::exception&) {
    // A number out of range, for one.
    return kr::Error("invalid JSON");
  }
}

kr::Result<std::string> StringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return kr::Error(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

}  // namespace kr_sc
