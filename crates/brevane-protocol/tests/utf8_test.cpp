// The UTF-8 rules at the edges of each sequence length: the smallest and largest code point
// of each form is taken, overlong forms, surrogates and code points past U+10FFFF are not.
#include <gtest/gtest.h>

#include <string>

#include "utf8.hpp"

namespace brevane_protocol {
namespace {

TEST(Utf8Test, SequenceLengthAtTheEdgesOfEachForm) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: refused
  };
  const Case cases[] = {
      {"\xc2\x80", 2},         {"\xdf\xbf", 2},          {"\xc0\x80", 0},          {"\xc1\xbf", 0},
      {"\xe0\xa0\x80", 3},     {"\xe0\x9f\xbf", 0},      {"\xed\x9f\xbf", 3},      {"\xed\xa0\x80", 0},
      {"\xed\xbf\xbf", 0},     {"\xee\x80\x80", 3},      {"\xef\xbf\xbf", 3},      {"\xf0\x90\x80\x80", 4},
      {"\xf0\x8f\xbf\xbf", 0}, {"\xf4\x8f\xbf\xbf", 4},  {"\xf4\x90\x80\x80", 0},  {"\xf5\x80\x80\x80", 0},
      {"\x80", 0},             {"\xff", 0},              {"\xc3", 0},              {"\xe2\x82", 0},
      {"\xc3\x41", 0},         {"\xe2\x82\xc3", 0},      {"\xf0\x9f\x98\x80\x41", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length);
    // The same bytes after an ASCII prefix: the position is honoured, the end still counts.
    EXPECT_EQ(utf8_sequence_length("ab" + c.bytes, 2), c.length);
  }
}

TEST(Utf8Test, WholeTextIsValidOnlyWhenEverySequenceIs) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii \x7f"));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("caf\xc3"));             // cut off at the end
  EXPECT_FALSE(is_valid_utf8("a\xed\xa0\x80z"));       // a surrogate in the middle
  EXPECT_FALSE(is_valid_utf8("\xc3\xa9\xc0\xaf"));     // an overlong form after a valid one
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));     // past U+10FFFF
}

}  // namespace
}  // namespace brevane_protocol
