// Text helpers of the info log: durations and byte counts.
#include "leveldb/util/format.h"

#include <gtest/gtest.h>

namespace leveldb::util {
namespace {

using std::chrono::nanoseconds;

// Durations print in the short notation of the log; a wrong unit switch or fraction would make
// "T·" figures misleading.
TEST(Format, Durations) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {250000, "250\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1500000, "1.5ms"},
      {1000000, "1ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {2250000000, "2.25s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {-1500000, "-1.5ms"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ns);
    EXPECT_EQ(FormatDuration(nanoseconds(tc.ns)), tc.text);
  }
}

// Byte counts shorten only past 1024 and by at most three steps; signed forms mark zero "~".
TEST(Format, ByteCounts) {
  struct Case {
    int64_t n;
    const char *s, *ss, *si;
  } cases[] = {
      {0, "0B", "~", "~"},
      {5, "5B", "+5B", "+5"},
      {1024, "1024B", "+1024B", "+1024"},
      {1025, "1KiB", "+1KiB", "+1025"},
      {2097152, "2MiB", "+2MiB", "+2097152"},
      {-3072, "-3072B", "-3KiB", "-3072"},
      {int64_t(5) << 40, "5120GiB", "+5120GiB", "+5497558138880"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.n);
    EXPECT_EQ(shortenb(tc.n), tc.s);
    EXPECT_EQ(sshortenb(tc.n), tc.ss);
    EXPECT_EQ(sint(tc.n), tc.si);
  }
}

// Keys and values in log lines and dumps are quoted: anything that could break a line or hide
// bytes is escaped, readable UTF-8 stays as it is.
TEST(Format, Quote) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"apple", R"("apple")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"gr\u00fcn \u20ac \U0001F34E", "\"gr\u00fcn \u20ac \U0001F34E\""},
      {"\xff\xfe", R"("\xff\xfe")"},          // not UTF-8
      {"\xc3", R"("\xc3")"},                  // cut-off sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\xc2\x85")"},          // C1 control
      {"\xe2\x80\xa8", R"("\xe2\x80\xa8")"},  // line separator
      {"\xef\xbb\xbf", R"("\xef\xbb\xbf")"},  // byte order mark
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace leveldb::util
