#include "pkg/kr/template.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "pkg/kr/kr.h"

namespace kr {

namespace {

// A piece of a parsed template: literal text, or the key of an action.
struct Piece {
  bool is_key = false;
  std::string_view text;  // the literal, or the key
  size_t pos = 0;         // offset of the piece in the template
};

bool isActionSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isKeyStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isKeyChar(char c) { return isKeyStart(c) || (c >= '0' && c <= '9'); }

// "NAME:L:C" (or "L:C" for an unnamed template) for a byte offset of text.
std::string position(const std::string& name, std::string_view text, size_t pos) {
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < pos && i < text.size(); i++) {
    if (text[i] == '\n') {
      line++;
      lineStart = i + 1;
    }
  }
  std::string where = std::to_string(line) + ":" + std::to_string(pos - lineStart + 1);
  return name.empty() ? where : name + ":" + where;
}

Error templateError(const std::string& name, std::string_view text, size_t pos,
                    const std::string& what) {
  return Error("template: " + position(name, text, pos) + ": " + what);
}

// The action's inside with each run of white space shown as one space, so
// that the error stays on one line.
std::string oneLine(std::string_view inner) {
  std::string out;
  bool space = false;
  for (char c : inner) {
    if (isActionSpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

Result<std::vector<Piece>> parse(const std::string& name, std::string_view text) {
  std::vector<Piece> pieces;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      pieces.push_back({false, text.substr(at), at});
      break;
    }
    if (open > at) pieces.push_back({false, text.substr(at, open - at), at});
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return templateError(name, text, open, "unclosed action");
    std::string_view inner = text.substr(open + 2, close - open - 2);
    size_t b = 0, e = inner.size();
    while (b < e && isActionSpace(inner[b])) b++;
    while (e > b && isActionSpace(inner[e - 1])) e--;
    std::string_view action = inner.substr(b, e - b);
    bool isKey = action.size() >= 2 && action[0] == '.' && isKeyStart(action[1]);
    for (size_t i = 2; isKey && i < action.size(); i++) isKey = isKeyChar(action[i]);
    if (!isKey) {
      std::string shown = oneLine(inner);
      shown = shown.empty() ? "{{}}" : "{{ " + shown + " }}";
      return templateError(name, text, open,
                           "unsupported action \"" + shown + "\", want {{ .key }}");
    }
    pieces.push_back({true, action.substr(1), open});
    at = close + 2;
  }
  return pieces;
}

std::string_view trimSpace(std::string_view s) {
  const char* kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> ExpandTemplate(const std::string& name, std::string_view text, const S& data) {
  auto pieces = parse(name, text);
  if (!pieces.ok()) return pieces.error();
  std::string out;
  out.reserve(text.size());
  for (const Piece& p : *pieces) {
    if (!p.is_key) {
      out += p.text;
      continue;
    }
    auto it = data.find(std::string(p.text));
    if (it == data.end()) {
      return templateError(name, text, p.pos, "no value for key \"" + std::string(p.text) + "\"");
    }
    out += it->second;
  }
  return out;
}

Result<std::string> React::RenderToString(const std::string& name) const {
  auto expanded = ExpandTemplate(name, Render, State);
  if (!expanded.ok()) return expanded.error();
  return std::string(trimSpace(*expanded));
}

Error ReactWriter::Write() const {
  // The files go to the cleaned path ("new/.." is the working directory),
  // so that is the folder that has to be new; a link there counts as
  // present, dangling or not.
  const std::string target = CleanPath(dir);
  const Error exists("dir " + dir + " already exists");
  if (IsExistNoFollow(target)) return exists;
  size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = EnsureDir(target.substr(0, slash))) return err;
  }
  // Made without -p, so that a folder that appeared since the check is
  // refused rather than written into.
  if (::mkdir(target.c_str(), 0700) != 0) {
    return errno == EEXIST ? exists : Error::FromErrno("mkdir", dir, errno);
  }
  for (const auto& [rel, react] : r) {
    std::string full = JoinPath(dir, rel);
    if (out != nullptr) out->Println("=> " + full);
    // A parent that cannot be made shows up as the write's failure below.
    size_t slash = full.rfind('/');
    if (slash != std::string::npos && slash > 0) (void)EnsureDir(full.substr(0, slash));
    auto text = react.RenderToString(rel);
    if (!text.ok()) return text.error();
    if (Error err = WriteNewFile(full, *text, 0644)) return err;
  }
  return Error();
}

Error Render(const std::string& dir, const R& r, Printer& out) {
  return ReactWriter{dir, r, &out}.Write();
}

}  // namespace kr
