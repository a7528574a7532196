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

}  // namespace
}  // namespace leveldb::util
