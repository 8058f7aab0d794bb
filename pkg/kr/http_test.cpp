#include "pkg/kr/http.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

TEST(HttpTest, Escaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  EXPECT_EQ(EncodeQuery({{"k 1", "v+1"}, {"x", ""}}), "k+1=v%2B1&x=");
  EXPECT_EQ(QueryUnescape("a+b%26c%3d%zz%"), "a b&c=%zz%");
}

}  // namespace
}  // namespace kr
