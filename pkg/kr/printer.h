#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kr {

// Where a command's output goes. The command layer makes one for standard
// output and hands it to every package that prints, so that one object
// knows who reads the output (a terminal or not, colour welcome or not)
// and notices when it cannot be written; a test makes one that collects
// into a string. It writes text exactly as it is given: the callers shape
// it from terminal() and color(), escaping control characters from files
// for a terminal and adding colour only where it is welcome.
//
// Output to a stream goes through that stream's stdio buffer, so it keeps
// its order with anything else written there with stdio. A piece is handed
// on whole: a caller that gathers its output in large chunks makes few
// writes. Not for concurrent use: print from one thread at a time.
class Printer {
 public:
  // What reads the output.
  struct Looks {
    // A person, at a terminal: callers show control characters that come
    // from files as text, so that none reaches the terminal as a command.
    bool terminal = false;
    // Escape sequences for colour are welcome.
    bool color = false;
  };

  // Writes to stream. It is a terminal when its descriptor is one, and takes
  // colour when it is a terminal, NO_COLOR is unset or empty and TERM is not
  // "dumb". Decided once, here.
  explicit Printer(std::FILE* stream);
  // Appends what is printed to *text, which must outlive the printer; it is
  // read as looks says (by default neither a terminal nor in colour).
  explicit Printer(std::string* text);
  Printer(std::string* text, Looks looks);

  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Writes text as it is. Once a write has failed nothing more is written:
  // output with a piece missing in the middle would read as whole.
  void Print(std::string_view text);
  // Writes line and a line break.
  void Println(std::string_view line);
  // Hands what the buffer holds to the system now: for a line a person
  // needs to see before a long wait (an address to open, a step that takes
  // a while), or before something else writes to the same place.
  void Flush();

  bool terminal() const { return looks_.terminal; }
  bool color() const { return looks_.color; }
  // The errno of the first write or flush that failed; 0 while none has.
  int error() const { return error_; }

 private:
  void fail(int err);

  std::FILE* stream_ = nullptr;
  std::string* text_ = nullptr;
  Looks looks_;
  int error_ = 0;
};

}  // namespace kr
