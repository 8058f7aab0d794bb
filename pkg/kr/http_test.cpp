/*
 * Pins down exact output for the escapers and the user information remover, mostly with inputs
 * where a delimiter turns up in an unexpected place.
 */
#include "pkg/kr/http.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

TEST(HttpTest, Escaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  EXPECT_EQ(EncodeQuery({{"k 1", "v+1"}, {"x", ""}}), "k+1=v%2B1&x=");
  // Lowercase hex digits decode too, while "%zz" and a final "%" with nothing after it come
  // through unchanged.
  EXPECT_EQ(QueryUnescape("a+b%26c%3d%zz%"), "a b&c=%zz%");
}

TEST(HttpTest, WithoutUserInfo) {
  static const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://user:pw@gateway.example/v1?x=1", "https://gateway.example/v1?x=1"},
      {"http://u@127.0.0.1:8080", "http://127.0.0.1:8080"},
      // The last "@" of the authority ends the user information.
      {"https://a@b:p@ss@host/p@th?q=@#@", "https://host/p@th?q=@#@"},
      {"user:pw@host/path", "host/path"},
      {"https://host/path@x?y=a://b@c", "https://host/path@x?y=a://b@c"},
      {"https://host?u=a@b", "https://host?u=a@b"},
      {"https://:@host", "https://host"},
      {"", ""},
  };
  // Streaming the input names the failing row, since all rows share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(WithoutUserInfo(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace kr
