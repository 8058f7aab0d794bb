#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The fast path of the marker search: instead of running a regular
// expression over every line, it looks over the whole buffer for "//" and
// checks the few places found by hand.
namespace kr_todo {

// A marker the scanner decides: a name of letters, digits or underscores,
// whose pattern is MarkerPattern(name).
struct Marker {
  std::string name;
  int slot = 0;  // handed back in each Hit
};

struct Hit {
  int slot = 0;
  size_t line = 0;         // 1-based, counting "\n"
  std::string_view title;  // points into the scanned text
};

// The candidate search over the buffer. kPlain goes one byte at a time;
// kVector compares 16 bytes at a time where the compiler offers portable
// vector types (SSE2 on x86-64, NEON on ARM); kAvx2 compares 32 on x86-64
// processors that have AVX2. All find the same hits.
enum class ScanImpl { kPlain, kVector, kAvx2 };

// Whether impl is built and this processor runs it.
bool ScanAvailable(ScanImpl impl);

// The fastest available.
ScanImpl DefaultScan();

// The number of "\n" in text. REQUIRES: ScanAvailable(impl).
size_t CountLines(std::string_view text, ScanImpl impl = DefaultScan());

// True when name can be a Marker.
bool ScannableName(std::string_view name);

// Finds the lines of a text (split on "\n") that
// "^\s*//\s*NAME\s*:\s*(?P<Title>.*)$" matches for one of its markers, with
// "\s" one of " \t\f\r" and "." any byte but "\n". Built once per search
// and shared by the workers.
class MarkerScanner {
 public:
  explicit MarkerScanner(std::vector<Marker> markers);

  // Appends the findings of text to hits, in line order.
  void Scan(std::string_view text, std::vector<Hit>* hits) const { Scan(text, hits, DefaultScan()); }
  // REQUIRES: ScanAvailable(impl).
  void Scan(std::string_view text, std::vector<Hit>* hits, ScanImpl impl) const;

 private:
  std::vector<Marker> markers_;
  bool is_first_[256] = {};  // the markers' first letters
};

}  // namespace kr_todo
