/*
 * Checks QueryEscape against exact text: letters, digits and -_.~ stay, a space becomes +, and the
 * other bytes tried become %XX in upper-case hex, UTF-8 byte by byte.
 */
#include "service/query.h"

#include <gtest/gtest.h>

namespace kelpwave::service {
namespace {

TEST(QueryEscape, KeepsUnreservedBytesAndEscapesTheRest) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b/c", "a+b%2Fc"},
      {"k+e%y&=?#", "k%2Be%25y%26%3D%3F%23"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
      {std::string_view("\0\n\x7F", 3), "%00%0A%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelpwave::service
