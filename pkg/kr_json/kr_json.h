#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/kr/error.h"

namespace kr_json {

// Containers may nest this deep; one more opening bracket is a syntax error.
// The limit keeps the work and the output bounded: every level adds two
// spaces to each line inside it.
inline constexpr int kMaxDepth = 10000;

// Re-indents a JSON text: one line per value, two spaces per level, no line
// prefix, `"key": value`, an empty object or array stays `{}` / `[]`. Only
// white space between tokens changes: key order, the text of numbers and
// string escapes stay exactly as written. White space before the first
// token is dropped; white space after the last token is copied.
//
// The whole text must follow the JSON grammar (RFC 8259), or nothing comes
// back but one line such as "invalid character ']' after object key at
// offset 12" (the offset counts the bytes read up to and including the
// offending one) or "unexpected end of JSON input". The output equals Go's
// json.Indent(dst, text, "", "  ") byte for byte, including its nesting
// limit; like it, bytes inside strings that are not valid UTF-8 are
// copied as they are.
kr::Result<std::string> PrettyJSON(std::string_view text);

// Reads filename, re-indents its content as PrettyJSON does and replaces the
// file with the result atomically, keeping its permission bits. On a read or
// syntax error the file is left untouched.
kr::Error PrettyJSONFile(const std::string& filename);

// Takes the re-indented text piece by piece, in order.
using Writer = std::function<kr::Error(std::string_view)>;

// Reads fd to its end and hands the re-indented text to write, in pieces
// of about a megabyte: memory holds the input and little more. Nothing is
// written unless the whole text is valid; an empty input writes nothing and
// is no error. Errors are those of PrettyJSON,
// "read NAME: reason" (running out of memory among them), or write's own.
kr::Error PrettyJSONStream(int fd, const std::string& name, const Writer& write);

}  // namespace kr_json
