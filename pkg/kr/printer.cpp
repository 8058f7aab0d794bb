/*
 * Writes text either to a stdio stream or into a caller's string, and remembers the first stream
 * error. Once one is recorded, Print drops further text.
 */
#include "pkg/kr/printer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kr {

namespace {

Printer::Looks looksOf(std::FILE* stream) {
  const bool terminal = ::isatty(::fileno(stream)) != 0;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // Colour needs a terminal; an empty NO_COLOR counts as unset, and a missing TERM does not forbid
  // colour.
  const bool color = terminal && (no_color == nullptr || *no_color == '\0') &&
                     (term == nullptr || std::strcmp(term, "dumb") != 0);
  return {.terminal = terminal, .color = color};
}

}  // namespace

Printer::Printer(std::FILE* stream) : stream_(stream), looks_(looksOf(stream)) {}

Printer::Printer(std::string* text) : text_(text) {}

Printer::Printer(std::string* text, Looks looks) : text_(text), looks_(looks) {}

void Printer::Print(std::string_view text) {
  if (text.empty() || error_ != 0) return;
  if (text_ != nullptr) {
    text_->append(text);
    return;
  }
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) fail(errno);
}

void Printer::Println(std::string_view line) {
  Print(line);
  Print("\n");
}

void Printer::Flush() {
  if (stream_ == nullptr) return;
  // Cleared so that a stale errno is not taken for the reason; fail turns a remaining 0 into EIO.
  errno = 0;
  if (std::fflush(stream_) != 0) fail(errno);
}

void Printer::fail(int err) {
  // stdio has seen a failure whose reason it did not keep: still a failure.
  if (error_ == 0) error_ = err != 0 ? err : EIO;
}

}  // namespace kr
