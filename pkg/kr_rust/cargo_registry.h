#pragma once

#include <string>
#include <string_view>

#include "pkg/kr/error.h"
#include "pkg/kr/printer.h"

namespace kr_rust {

// USTC's mirror of the crates.io index. Fetched over HTTPS so that the index,
// which names every crate's checksum, cannot be altered on the way.
inline constexpr char kUstcIndex[] = "https://mirrors.ustc.edu.cn/crates.io-index";

// The two Cargo tables that route crates.io through the mirror, as written
// into a configuration that holds neither (no trailing newline).
std::string CargoConfig();

// What becomes of an existing Cargo configuration.
struct Merged {
  std::string text;  // the new content
  bool changed;      // false when the file already routes through the mirror
};

// Adds the mirror tables to the configuration text found at path (named in
// messages only). Every setting, comment and line of existing is kept: the
// tables are appended. Fails, so that nothing is written, when existing is
// not valid TOML or already has [source.crates-io] or [source.ustc] settings
// other than ours; Cargo rejects a file that defines a table twice. A key
// or table header of more than 128 dotted parts is refused before the text
// is parsed.
kr::Result<Merged> MergeCargoConfig(std::string_view existing, const std::string& path);

// Points Cargo's crates.io source at the mirror in the configuration Cargo
// reads: ~/.cargo/config when it exists, else ~/.cargo/config.toml.
// Prints "write to PATH" on out, then creates the file (0644) or adds the
// tables to it. A missing ~/.cargo folder is a write error; it is not
// created.
kr::Error AddUtscRegistry(kr::Printer& out);

}  // namespace kr_rust
