/*
 * Checks the re-indenter in three ways: against fixed tables of texts and messages, against the
 * nlohmann library on random texts, and through real files in a scratch directory. The table of
 * refused texts serves twice, once for the in-memory call and once for the file call, so both must
 * give the same messages. The random texts come from one seeded generator that works along two
 * paths: it either builds a value and writes it with random spacing, which gives an exact expected
 * layout, or writes raw text directly, which reaches spellings no serializer produces.
 */
#include "pkg/kr_json/kr_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "pkg/kr_json/compact.h"
#include "tests/support.h"

namespace kr_json {
namespace {

TEST(PrettyJSON, ReindentsKeepingEveryToken) {
  static const struct {
    std::string in, out;
  } cases[] = {
      {R"({"a":[1,2]})", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {"{\"b\":1,\"a\":2}\n", "{\n  \"b\": 1,\n  \"a\": 2\n}\n"},
      {"-0.50", "-0.50"},
      {"[1.0e+10,-0.50,0,1E-7,12345678901234567890123]",
       "[\n  1.0e+10,\n  -0.50,\n  0,\n  1E-7,\n  12345678901234567890123\n]"},
      {R"("\u00e9\/")", R"("\u00e9\/")"},
      {R"(["a\"b\\c\n\u0041\t"])", "[\n  \"a\\\"b\\\\c\\n\\u0041\\t\"\n]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"{ \n }", "{}"},
      {"[\t]", "[]"},
      {R"({"a":{},"b":[],"c":[{}]})",
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    {}\n  ]\n}"},
      {"[[[]]]", "[\n  [\n    []\n  ]\n]"},
      {"{\"名前\":\"café ☕\"}", "{\n  \"名前\": \"café ☕\"\n}"},
      // Duplicate keys and their order stay as written.
      {R"({"z":1,"a":2,"z":3})", "{\n  \"z\": 1,\n  \"a\": 2,\n  \"z\": 3\n}"},
      // White space before the value goes, after it stays.
      {" \t\r\n[ 1 ]  \n\t", "[\n  1\n]  \n\t"},
      {"\n\"x\" ", "\"x\" "},
      {"true", "true"},
      {" null\n", "null\n"},
      {"false", "false"},
      {"0", "0"},
      {"\"\"", "\"\""},
      // Bytes that are not UTF-8 pass through untouched.
      {"[\"\xff\xfe\"]", "[\n  \"\xff\xfe\"\n]"},
      // Already indented text comes back as it was.
      {"{\n  \"a\": [\n    1,\n    2\n  ]\n}", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {" {\n\"k\" :\t[ true , null,\"v\" ] ,\r\n\"e\":{ } }",
       "{\n  \"k\": [\n    true,\n    null,\n    \"v\"\n  ],\n  \"e\": {}\n}"},
  };
  // A refused text stops the test, since there is no result to dereference; a wrong layout is only
  // recorded, and the remaining cases still run.
  for (const auto& c : cases) {
    auto got = PrettyJSON(c.in);
    ASSERT_TRUE(got.ok()) << "input " << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << "input " << c.in;
  }
}

struct Invalid {
  std::string in, message;
};

// Offsets count bytes from 1: in "[1,]" the bracket that comes too early is the fourth byte, hence
// offset 4. A text that merely ends too early has no offending byte and so no offset. The case
// with a zero byte passes its length to std::string, because conversion from a bare literal would
// stop at that byte and leave just "[", which fails with a different message.
const Invalid kInvalid[] = {
    {"", "unexpected end of JSON input"},
    {"  \n", "unexpected end of JSON input"},
    {"[1,2", "unexpected end of JSON input"},
    {"\"abc", "unexpected end of JSON input"},
    {"1e+", "unexpected end of JSON input"},
    {"tru", "unexpected end of JSON input"},
    {"{\"a\":", "unexpected end of JSON input"},
    {"\"\\u12", "unexpected end of JSON input"},
    {R"({"a":1,"bc"])", "invalid character ']' after object key at offset 12"},
    {R"({"a" 1})", "invalid character '1' after object key at offset 6"},
    {"[1,]", "invalid character ']' looking for beginning of value at offset 4"},
    {R"({"a":})", "invalid character '}' looking for beginning of value at offset 6"},
    {"{,}", "invalid character ',' looking for beginning of object key string at offset 2"},
    {R"({"a":1,})", "invalid character '}' looking for beginning of object key string at offset 8"},
    {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 8"},
    {"[1 2]", "invalid character '2' after array element at offset 4"},
    {"[01]", "invalid character '1' after array element at offset 3"},
    {"1.x", "invalid character 'x' after decimal point in numeric literal at offset 3"},
    {"1ex", "invalid character 'x' in exponent of numeric literal at offset 3"},
    {"-x", "invalid character 'x' in numeric literal at offset 2"},
    {"+1", "invalid character '+' looking for beginning of value at offset 1"},
    {"NaN", "invalid character 'N' looking for beginning of value at offset 1"},
    {"trux", "invalid character 'x' in literal true (expecting 'e') at offset 4"},
    {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 4"},
    {"fAlse", "invalid character 'A' in literal false (expecting 'a') at offset 2"},
    {R"("\x")", "invalid character 'x' in string escape code at offset 3"},
    {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape at offset 6"},
    {"\"a\tb\"", "invalid character '\\t' in string literal at offset 3"},
    {"\"a\nb\"", "invalid character '\\n' in string literal at offset 3"},
    {"[] x", "invalid character 'x' after top-level value at offset 4"},
    {"{} {}", "invalid character '{' after top-level value at offset 4"},
    {"[1,2]]", "invalid character ']' after top-level value at offset 6"},
    {"'a'", "invalid character '\\'' looking for beginning of value at offset 1"},
    {"\xef\xbb\xbf[]", "invalid character 'ï' looking for beginning of value at offset 1"},
    {"[\x7f]", "invalid character '\\x7f' looking for beginning of value at offset 2"},
    {"[\xa0]", "invalid character '\\u00a0' looking for beginning of value at offset 2"},
    {std::string("[\0]", 3), "invalid character '\\x00' looking for beginning of value at offset 2"},
};

TEST(PrettyJSON, RefusesInvalidTextWithItsOffset) {
  for (const auto& c : kInvalid) {
    auto got = PrettyJSON(c.in);
    ASSERT_FALSE(got.ok()) << "input " << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.message) << "input " << c.in;
  }
}

TEST(PrettyJSON, NestingIsBoundedWithoutRecursion) {
  const std::string open(kMaxDepth, '[');
  // As deep as allowed: only the missing end is wrong.
  EXPECT_EQ(PrettyJSON(open).error().message(), "unexpected end of JSON input");
  // The depth limit plays no part here: after the first brace a key must follow, so the second
  // brace is refused at once.
  EXPECT_EQ(PrettyJSON(std::string(kMaxDepth, '{')).error().message(),
            "invalid character '{' looking for beginning of object key string at offset 2");
  // The bracket at offset 10001 is the first to find 10000 containers already open. The scan stops
  // there and never reaches the rest of the million.
  const size_t million = 1000000;
  EXPECT_EQ(PrettyJSON(std::string(million, '[') + std::string(million, ']')).error().message(),
            "invalid character '[' exceeded max depth at offset 10001");
  // The expected text has 99 brackets on lines of their own, then the innermost empty pair kept
  // together as "[]" after 198 spaces, then 99 closing lines back out to column 0. Indents this
  // long take several of the 32-byte block copies, which the short table cases never need.
  std::string want;
  for (int d = 0; d < 99; d++) want += std::string(2 * d, ' ') + "[\n";
  want += std::string(2 * 99, ' ') + "[]";
  for (int d = 98; d >= 0; d--) want += "\n" + std::string(2 * d, ' ') + "]";
  auto got = PrettyJSON(std::string(100, '[') + std::string(100, ']'));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, want);
}

// Random JSON texts with the freedoms the grammar allows: white space of
// all four kinds between tokens, every escape, number forms that no
// serializer writes.
class Generator {
 public:
  // The same seed gives the same texts on each run of one build, so a failure can be repeated.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string s = space();
    value(s, 0);
    s += space();
    return s;
  }

  // A value of ordered_json, whose dump(2) is the exact expected output
  // when the text is written with that value's own scalars.
  nlohmann::ordered_json Value(int depth) {
    // Choices 5 and 6 are the containers. From depth 5 on only the five scalars can be drawn,
    // which ends the recursion.
    switch (pick(depth < 5 ? 7 : 5)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // Shifts the unsigned 32-bit draw to the signed range: 0 becomes -2147483648 and 4294967295
      // becomes 2147483647.
      case 2: return static_cast<int64_t>(rng_()) - (int64_t{1} << 31);
      // Scales a 32-bit integer by a power of two from -100 to 99. The result is finite in every
      // case, which matters because dump() writes a non-finite number as null.
      case 3: return std::ldexp(static_cast<double>(rng_()), static_cast<int>(pick(200)) - 100);
      case 4: return plainString();
      case 5: {
        auto a = nlohmann::ordered_json::array();
        for (size_t i = pick(4); i > 0; i--) a.push_back(Value(depth + 1));
        return a;
      }
      default: {
        auto o = nlohmann::ordered_json::object();
        // No piece of plainString() holds a digit, so the counter at the end keeps the keys of one
        // object distinct, as in "a3", "a2", "a1".
        for (size_t i = pick(4); i > 0; i--) o[plainString() + std::to_string(i)] = Value(depth + 1);
        return o;
      }
    }
  }

  // The value written compactly, with random white space between tokens.
  std::string Spaced(const nlohmann::ordered_json& v) {
    // No white space goes around the outermost value: PrettyJSON copies what trails the text, and
    // the result would then differ from dump(2).
    std::string s;
    spaced(s, v);
    return s;
  }

 private:
  // Returns 0 to n - 1; n must not be 0.
  size_t pick(size_t n) { return rng_() % n; }

  std::string space() {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    std::string s;
    // Three draws in four give nothing, the fourth gives 0 to 4 characters, so tokens often touch
    // directly.
    for (size_t n = pick(4) == 0 ? pick(5) : 0; n > 0; n--) s += kSpace[pick(4)];
    return s;
  }

  std::string plainString() {
    // These are raw characters, not JSON source: dump() turns the newline, quote, backslash and
    // control byte into escapes. All pieces are valid UTF-8, without which dump() would throw. The
    // bound of the draw below must match the number of pieces.
    static const char* const kPieces[] = {"a", "Zed", "é", "東京", "x y", "\n", "\"", "\\", "/", "\x01"};
    std::string s;
    for (size_t n = pick(4); n > 0; n--) s += kPieces[pick(10)];
    return s;
  }

  void spaced(std::string& s, const nlohmann::ordered_json& v) {
    if (v.is_array() || v.is_object()) {
      s += v.is_array() ? '[' : '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        s += space();
        if (!first) s += "," + space();
        first = false;
        // The key goes through dump() too, so its escapes are spelled just as in the expected
        // text.
        if (v.is_object()) s += nlohmann::ordered_json(it.key()).dump() + space() + ":" + space();
        spaced(s, *it);
      }
      // An empty container may get white space between its brackets here, which must come back as
      // "[]" or "{}".
      s += space() + (v.is_array() ? ']' : '}');
      return;
    }
    s += v.dump();
  }

  void value(std::string& s, int depth) {
    // Arrays and strings have two of the eight choices each, the object one. At depth 6 only
    // scalars are left, so nesting ends there.
    switch (pick(depth < 6 ? 8 : 5)) {
      case 0: s += pick(2) ? "true" : "false"; break;
      case 1: s += "null"; break;
      case 2: number(s); break;
      case 3:
      case 4: string(s); break;
      case 5:
      case 6: {
        s += '[';
        for (size_t i = 0, n = pick(5); i < n; i++) {
          s += space();
          if (i) s += "," + space();
          value(s, depth + 1);
        }
        s += space() + "]";
        break;
      }
      default: {
        s += '{';
        for (size_t i = 0, n = pick(5); i < n; i++) {
          s += space();
          if (i) s += "," + space();
          // Keys may repeat within an object. A parsed value holds one member per key, so a lost
          // duplicate shows up in the comparison of tokens, not of values.
          string(s);
          s += space() + ":" + space();
          value(s, depth + 1);
        }
        s += space() + "}";
      }
    }
  }

  // May start with zeros, so a caller that must avoid a leading zero writes the first digit
  // itself.
  void digits(std::string& s, size_t n) {
    for (; n > 0; n--) s += static_cast<char>('0' + pick(10));
  }

  void number(std::string& s) {
    if (pick(2)) s += '-';
    // The grammar allows a zero only alone before the point or exponent; otherwise the first digit
    // is 1 to 9, with up to five more after it.
    if (pick(3) == 0) {
      s += '0';
    } else {
      s += static_cast<char>('1' + pick(9));
      digits(s, pick(6));
    }
    if (pick(2)) {
      s += '.';
      digits(s, 1 + pick(4));
    }
    // At most six integer digits and an exponent of at most 99 keep the number below 1e105, well
    // within a double. The reference parser throws on a number that overflows.
    if (pick(3) == 0) {
      s += "eE"[pick(2)];
      if (pick(2)) s += "+-"[pick(2)];
      digits(s, 1 + pick(2));
    }
  }

  void string(std::string& s) {
    // Unlike the pieces of plainString(), these are JSON source with the escapes already written.
    // The last one puts structural characters inside a string, where they must not be taken for
    // tokens.
    static const char* const kPieces[] = {"a",    "Zz",  " ",     "é",      "☕",    "\\\"",
                                          "\\\\", "\\/", "\\b",   "\\f",    "\\n",   "\\r",
                                          "\\t",  "'",   "\\u00e9", "\\u20AC", "\\u0000", "{[,:]}"};
    s += '"';
    for (size_t n = pick(6); n > 0; n--) s += kPieces[pick(std::size(kPieces))];
    s += '"';
  }

  // Every draw advances this one state, so an added or removed draw changes all the texts that
  // follow it.
  std::mt19937 rng_;
};

TEST(PrettyJSON, LayoutMatchesAReferenceSerializer) {
  Generator gen(7);
  for (int i = 0; i < 2000; i++) {
    auto v = gen.Value(0);
    // Input and expectation are written from the same value with the same scalars and key order,
    // so a difference can only come from the layout.
    std::string in = gen.Spaced(v);
    auto got = PrettyJSON(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().message();
    ASSERT_EQ(*got, v.dump(2)) << "input " << in;
  }
}

TEST(PrettyJSON, KeepsValueAndTokensOfGeneratedText) {
  Generator gen(42);
  for (int i = 0; i < 3000; i++) {
    std::string in = gen.Document();
    auto got = PrettyJSON(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().message();
    // Equal values alone would miss a changed spelling, such as 1E2 turned into 100; the
    // comparison of compacted texts below catches that.
    ASSERT_EQ(nlohmann::json::parse(*got), nlohmann::json::parse(in)) << "input " << in;
    ASSERT_EQ(Compact(*got), Compact(in)) << "input " << in;
    // A second pass must change nothing, white space kept after the value included.
    auto again = PrettyJSON(*got);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(*again, *got) << "input " << in;
  }
}

TEST(PrettyJSONFile, RewritesInPlaceKeepingTheMode) {
  support::Scratch s;
  const std::string path = s.Path("data.json");
  s.Write(path, "{\"b\":[1,{}],\"a\":\"x\"}\n");
  // Narrower than the mode a new file usually gets, so a replacement that lost the old permission
  // bits would show.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(PrettyJSONFile(path).ok());
  EXPECT_EQ(s.Read(path), "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": \"x\"\n}\n");
  EXPECT_EQ(support::Mode(path), 0600);
}

TEST(PrettyJSONFile, LeavesAnInvalidFileUntouched) {
  support::Scratch s;
  const std::string path = s.Path("bad.json");
  // The messages carry no file name, so the table fits unchanged. It includes the empty text,
  // which is an error for a file as well.
  for (const auto& c : kInvalid) {
    s.Write(path, c.in);
    EXPECT_EQ(PrettyJSONFile(path).message(), c.message) << "input " << c.in;
    EXPECT_EQ(s.Read(path), c.in);
  }
}

// Output of several megabytes passes through the file in many pieces, one
// token larger than any piece among them; a syntax error found only after
// some of it has been written still leaves the file as it was.
TEST(PrettyJSONFile, StreamsLargeOutputAndDiscardsItOnError) {
  support::Scratch s;
  // A string of 3 MiB against an output buffer of 1 MiB: the few bytes before it are handed on
  // first, then the buffer grows to hold this one token.
  std::string doc = "[\"" + std::string(3 << 20, 'x') + "\"";
  for (int i = 0; i < 200000; i++) doc += ",{\"k\":[" + std::to_string(i) + ",true]}";
  doc += "]\n";
  auto want = PrettyJSON(doc);
  ASSERT_TRUE(want.ok());
  // Ensures the result cannot fit even the grown buffer of about 3 MiB, so it has to leave in
  // several pieces.
  ASSERT_GT(want->size(), size_t{8} << 20);

  const std::string path = s.Path("big.json");
  s.Write(path, doc);
  ASSERT_TRUE(PrettyJSONFile(path).ok());
  // Comparing with == keeps a failure from printing megabytes of text.
  EXPECT_TRUE(s.Read(path) == *want) << "the streamed output differs from PrettyJSON's";

  // Swaps the final bracket and newline for a brace. The error then sits on the very last byte,
  // which is why the expected offset is the size of the text, and comes after earlier pieces have
  // been written.
  std::string bad = doc.substr(0, doc.size() - 2) + "}";
  s.Write(path, bad);
  EXPECT_EQ(PrettyJSONFile(path).message(),
            "invalid character '}' after array element at offset " + std::to_string(bad.size()));
  EXPECT_TRUE(s.Read(path) == bad);
  EXPECT_EQ(support::Entries(s.work()), std::vector<std::string>{"big.json"}) << "no temporary file may stay behind";
}

TEST(PrettyJSONFile, ReportsAFileThatCannotBeRead) {
  support::Scratch s;
  EXPECT_EQ(PrettyJSONFile(s.Path("missing.json")).message(),
            "open " + s.Path("missing.json") + ": No such file or directory");
  EXPECT_EQ(PrettyJSONFile(s.work()).message(), s.work() + ": not a regular file");

  // A file that may not be written cannot take a valid text; an invalid
  // one is still reported as such.
  s.ShareWithEveryone();
  s.Write("good.json", "[1]");
  s.Write("bad.json", "[1}");
  // Mode 0444 leaves both files readable, so their content can still be checked. The valid one
  // gets its permission error only from finish(), once the whole text has passed; the invalid one
  // returns earlier with its syntax error.
  for (const char* name : {"good.json", "bad.json"}) ASSERT_EQ(::chmod(s.Path(name).c_str(), 0444), 0);
  EXPECT_EQ(support::AsNobody([&] {
              return PrettyJSONFile(s.Path("good.json")).message() + "\n" +
                     PrettyJSONFile(s.Path("bad.json")).message();
            }),
            "open " + s.Path("good.json") + ": Permission denied\n" +
                "invalid character '}' after array element at offset 3");
  EXPECT_EQ(s.Read("good.json"), "[1]");
}

}  // namespace
}  // namespace kr_json
