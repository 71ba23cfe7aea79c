/*
 * Checks UTF-8 validation, the replacement of malformed bytes, and cutting text at a byte limit
 * without splitting a character. Cleaned and cut results are fed back to the validator.
 */
#include "platform/base/utf8.h"

#include <gtest/gtest.h>

namespace platform::base {
namespace {

TEST(Utf8, MalformedSequencesAreFoundAndReplaced) {
  struct Row {
    std::string_view in;
    bool valid;
    std::string_view cleaned;
  } rows[] = {
      {"", true, ""},
      {"plain /a?b=c", true, "plain /a?b=c"},
      {"\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", true, "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a\xEF\xBF\xBDz"},                                              // never a UTF-8 byte
      {"\xC3", false, "\xEF\xBF\xBD"},                                                  // cut short at the end
      {"\xC3(", false, "\xEF\xBF\xBD("},                                                // lead without continuation
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\x80x", false, "\xEF\xBF\xBDx"},                                                // stray continuation
  };
  for (const auto& row : rows) {
    // Printed in escaped form, so that malformed bytes stay readable in a failure message.
    SCOPED_TRACE(::testing::PrintToString(std::string(row.in)));
    EXPECT_EQ(IsUtf8(row.in), row.valid);
    EXPECT_EQ(CleanUtf8(row.in), row.cleaned);
    EXPECT_TRUE(IsUtf8(CleanUtf8(row.in)));
  }
  // An empty replacement drops bad bytes. The lead byte C3 goes alone: the 'z' after it is no
  // continuation and is kept.
  EXPECT_EQ(CleanUtf8("a\xFF\xC3z", ""), "az");
}

TEST(Utf8, CutsFallOnCharacterBoundaries) {
  const std::string_view s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  struct Row {
    size_t max;
    size_t want;
  } rows[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const auto& row : rows) {
    // Characters end at bytes 1, 3, 6 and 10, so a limit of 5 falls inside the third and goes back
    // to 3, while 99 stops at the length.
    EXPECT_EQ(Utf8Boundary(s, row.max), row.want) << row.max;
    EXPECT_TRUE(IsUtf8(s.substr(0, Utf8Boundary(s, row.max))));
  }
  EXPECT_EQ(Utf8Boundary("\x80\x80\x80\x80\x80", 4), 4u);  // not UTF-8: cut where asked
}

}  // namespace
}  // namespace platform::base
