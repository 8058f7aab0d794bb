#include "pkg/kr_sc/jsontext.h"

#include <algorithm>
#include <sstream>

namespace kr_sc {

namespace {

// Whether the first JSON value of text opens more than limit arrays and
// objects inside each other. Strings are skipped with their escapes. The
// count is exact for as much of text as is valid JSON, and the parser
// builds nothing past the first fault, so this bounds what it builds.
bool nestedTooDeep(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // The first value ends here; the rest is not part of it.
      if (--depth <= 0) return false;
    }
  }
  return false;
}

kr::Error syntaxError(const std::string& text, size_t byte) {
  size_t end = std::min(text.size(), byte == 0 ? size_t{0} : byte - 1);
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
  return kr::Error("invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column));
}

}  // namespace

kr::Error CheckDepth(std::string_view text) {
  if (!nestedTooDeep(text, kMaxJSONDepth)) return kr::Error();
  return kr::Error("JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels");
}

kr::Result<nlohmann::json> ParseJSON(const std::string& text) {
  if (auto err = CheckDepth(text)) return err;
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return syntaxError(text, e.byte);
  } catch (const nlohmann::json::exception&) {
    // A number out of range, for one.
    return kr::Error("invalid JSON");
  }
}

kr::Result<nlohmann::json> ParseLeadingJSON(const std::string& text) {
  if (auto err = CheckDepth(text)) return err;
  nlohmann::json doc;
  try {
    std::istringstream in(text);
    in >> doc;
  } catch (const nlohmann::json::parse_error& e) {
    return syntaxError(text, e.byte);
  } catch (const nlohmann::json::exception&) {
    return kr::Error("invalid JSON");
  }
  return doc;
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
