// libFuzzer target for the re-indenter (`make fuzz`). Every input must be
// either refused with a one-line message, or re-indented into a text with
// the same tokens that re-indents to itself; a text the reference parser
// accepts must be re-indented, into a text of the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/kr_json/compact.h"
#include "pkg/kr_json/kr_json.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    size_t n = byte(0) < 0x80 ? 0 : (byte(0) & 0xE0) == 0xC0 ? 1 : (byte(0) & 0xF0) == 0xE0 ? 2
             : (byte(0) & 0xF8) == 0xF0 ? 3 : 4;
    if (n == 4 || s.size() - i <= n) return false;
    uint32_t cp = n == 0 ? byte(0) : byte(0) & (0x3F >> n);
    for (size_t k = 1; k <= n; k++) {
      if ((byte(k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (byte(k) & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = kr_json::PrettyJSON(in);
  // The reference also checks UTF-8, surrogate pairs and the range of
  // numbers, which this tool leaves to the reader of its output, and stops
  // at a NUL byte: what it accepts must be accepted, not the other way round.
  bool comparable = validUtf8(in) && in.find("\\u") == std::string_view::npos &&
                    in.find('\0') == std::string_view::npos;
  bool reference = nlohmann::json::accept(in);
  if (!got.ok()) {
    std::string msg = got.error().message();
    check(msg == "unexpected end of JSON input" ||
          (msg.rfind("invalid character ", 0) == 0 && msg.find(" at offset ") != std::string::npos));
    check(msg.find('\n') == std::string::npos);
    check(!(reference && comparable));
    return 0;
  }
  check(kr_json::Compact(*got) == kr_json::Compact(in));
  auto again = kr_json::PrettyJSON(*got);
  check(again.ok() && *again == *got);
  if (reference && comparable) check(nlohmann::json::parse(in) == nlohmann::json::parse(*got));
  return 0;
}
