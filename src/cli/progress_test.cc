// Unit tests of the progress line's text: a wrong percentage, rate or estimate of the time left
// fails its row.
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace leveldb::cli {
namespace {

TEST(Progress, Line) {
  struct Case {
    uint64_t bytes, total, items;
    double seconds;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, "import: 0 B read, 0 records/s, 0:00 elapsed"},
      {1536, 0, 30, 3, "import: 1.5 KiB read, 10 records/s, 0:03 elapsed"},
      // A quarter in 10 s: 30 s left.
      {25 << 20, 100 << 20, 1000, 10,
       "import: 25.0% of 100.0 MiB, 100 records/s, 0:10 elapsed, 0:30 left"},
      {100, 100, 5, 2, "import: 100.0% of 100 B, 2 records/s, 0:02 elapsed"},
      {1, 4, 1, 1200, "import: 25.0% of 4 B, 0 records/s, 20:00 elapsed, 1:00:00 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Progress::Line("import", "records", c.bytes, c.total, c.items, c.seconds), c.line);
  }
}

// A progress line on a stream that is no terminal must write nothing at all.
TEST(Progress, SilentWithoutATerminal) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    Progress p("import", "records", 100, f);
    EXPECT_FALSE(p.Active());
    for (int i = 0; i < 100; i++) p.Update(static_cast<uint64_t>(i), static_cast<uint64_t>(i));
  }
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
}

}  // namespace
}  // namespace leveldb::cli
