#include "pkg/kr_rust/cargo_registry.h"

#include <optional>
#include <toml++/toml.h>

#include "pkg/kr/kr.h"

namespace kr_rust {

namespace {

constexpr char kCratesIo[] = "crates-io";
constexpr char kUstc[] = "ustc";
constexpr size_t kMaxKeyParts = 128;

// The table source.NAME of config, or nullptr; present is set when a
// node of that name exists at all, table or not.
const toml::table* sourceTable(const toml::table& config, const char* name, bool* present) {
  toml::node_view<const toml::node> node = config["source"][name];
  *present = static_cast<bool>(node);
  return node.as_table();
}

// Whether table holds exactly one key, name, whose value is the string want.
bool holdsOnly(const toml::table* table, const char* name, const std::string& want) {
  if (table == nullptr || table->size() != 1) return false;
  std::optional<std::string> value = (*table)[name].value<std::string>();
  return value && *value == want;
}

bool isOurs(const toml::table& config) {
  bool present = false;
  return holdsOnly(sourceTable(config, kCratesIo, &present), "replace-with", kUstc) &&
         holdsOnly(sourceTable(config, kUstc, &present), "registry", kUstcIndex);
}

bool isBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Skips the string that starts at text[at] (a quote), as TOML reads it:
// basic or literal, on one line or, with three quotes, on many. Returns the
// offset after it, counting the newlines it passes into *line. An
// unterminated string ends at its line's end or the text's.
size_t skipString(std::string_view text, size_t at, size_t* line) {
  const char quote = text[at];
  const bool escapes = quote == '"';
  const bool multiLine = text.substr(at, 3) == std::string(3, quote);
  size_t i = at + (multiLine ? 3 : 1);
  while (i < text.size()) {
    char c = text[i];
    if (escapes && c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++*line;
      i += 2;
      continue;
    }
    if (c == '\n') {
      if (!multiLine) return i;
      ++*line;
    } else if (c == quote) {
      if (!multiLine) return i + 1;
      size_t run = 0;
      while (i + run < text.size() && text[i + run] == quote) run++;
      // Up to two quotes before the closing three belong to the string.
      if (run >= 3) return i + run;
      i += run;
      continue;
    }
    i++;
  }
  return i;
}

// The 1-based line of the first dotted key or table header of more than
// kMaxKeyParts parts in text, or 0 when there is none. The TOML parser
// nests one level per part and runs out of stack on a few tens of
// thousands; no real configuration comes near the limit.
size_t deepKeyLine(std::string_view text) {
  size_t line = 1, dots = 0;
  bool afterPart = false, afterDot = false;
  size_t i = 0;
  auto part = [&] {
    if (!afterDot) dots = 0;
    afterPart = true;
    afterDot = false;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      i = skipString(text, i, &line);
      part();
    } else if (isBareKeyChar(c)) {
      while (i < text.size() && isBareKeyChar(text[i])) i++;
      part();
    } else if (c == '.') {
      dots = afterPart ? dots + 1 : 0;
      afterDot = afterPart;
      afterPart = false;
      if (dots >= kMaxKeyParts) return line;
      i++;
    } else if (c == ' ' || c == '\t') {
      i++;
    } else {
      if (c == '#') {
        while (i < text.size() && text[i] != '\n') i++;
        continue;
      }
      if (c == '\n') line++;
      dots = 0;
      afterPart = afterDot = false;
      i++;
    }
  }
  return 0;
}

kr::Result<toml::table> parse(std::string_view text, const std::string& path) {
  if (size_t line = deepKeyLine(text)) {
    return kr::Error(path + " has a key or table header of more than " +
                     std::to_string(kMaxKeyParts) + " parts (line " + std::to_string(line) +
                     "), left unchanged");
  }
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    std::string desc(e.description());
    for (char& c : desc) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return kr::Error(path + " is not valid TOML (line " + std::to_string(e.source().begin.line) +
                     ", column " + std::to_string(e.source().begin.column) + ": " + desc +
                     "), left unchanged");
  }
}

}  // namespace

std::string CargoConfig() {
  return std::string("\n[source.crates-io]\nreplace-with = 'ustc'\n[source.ustc]\nregistry = \"") +
         kUstcIndex + "\"";
}

kr::Result<Merged> MergeCargoConfig(std::string_view existing, const std::string& path) {
  auto config = parse(existing, path);
  if (!config.ok()) return config.error();
  if (isOurs(*config)) return Merged{std::string(existing), false};
  for (const char* name : {kCratesIo, kUstc}) {
    bool present = false;
    sourceTable(*config, name, &present);
    if (present) {
      return kr::Error(path + " already has [source." + name +
                       "] settings, left unchanged");
    }
  }

  // The config text starts on a line of its own, so plain appending keeps
  // the file's text as it is. Appending can still clash with how the file
  // spells its other tables (an inline `source = {...}` cannot be extended),
  // hence the check of the result.
  std::string text = std::string(existing) + CargoConfig();
  auto merged = parse(text, path);
  if (!merged.ok() || !isOurs(*merged)) {
    return kr::Error(path + " defines [source] in a form the mirror tables cannot be added to, " +
                     "left unchanged");
  }
  return Merged{text, true};
}

kr::Error AddUtscRegistry(kr::Printer& out) {
  auto path = kr::HomeExpand("~/.cargo/config");
  if (!path.ok()) return path.error();
  // Cargo reads config.toml only when there is no config, and warns about
  // a file named config on every command: a new file is config.toml.
  if (!kr::IsExist(*path)) *path += ".toml";
  out.Println("write to " + *path);
  if (!kr::IsExist(*path)) return kr::WriteNewFile(*path, CargoConfig(), 0644);

  // Content that stays the same leaves the file untouched.
  bool unchanged = false;
  kr::Error err = kr::EditFile(*path, [&](std::string existing) -> kr::Result<std::string> {
    auto merged = MergeCargoConfig(existing, *path);
    if (!merged.ok()) return merged.error();
    unchanged = !merged->changed;
    return std::move(merged->text);
  });
  if (err) return err;
  if (unchanged) out.Println(*path + " already uses the ustc mirror, left unchanged");
  return kr::Error();
}

}  // namespace kr_rust
