#include "pkg/kr_rust/cargo_registry.h"

#include <cstdio>
#include <optional>
#include <toml++/toml.h>

#include "pkg/kr/kr.h"

namespace kr_rust {

namespace {

constexpr char kCratesIo[] = "crates-io";
constexpr char kUstc[] = "ustc";

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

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

kr::Result<toml::table> parse(std::string_view text, const std::string& path) {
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

kr::Error AddUtscRegistry() {
  auto path = kr::HomeExpand("~/.cargo/config");
  if (!path.ok()) return path.error();
  print("write to " + *path + "\n");
  if (!kr::IsExist(*path)) return kr::WriteFileAtomic(*path, CargoConfig(), 0644);

  auto existing = kr::ReadFile(*path);
  if (!existing.ok()) return existing.error();
  auto merged = MergeCargoConfig(*existing, *path);
  if (!merged.ok()) return merged.error();
  if (!merged->changed) {
    print(*path + " already uses the ustc mirror, left unchanged\n");
    return kr::Error();
  }
  return kr::WriteFileAtomic(*path, merged->text);
}

}  // namespace kr_rust
