/*
 * Builds a table of 100 internal keys with the table writer and checks the text and status that
 * DumpTable gives for it. The steps share one path: the sound file is overwritten by a copy with
 * two flipped bits, then by five bytes, too few for a footer.
 */
#include "dump_table.h"

#include <cstdio>
#include <fstream>

#include "dump_capture.h"
#include "gtest/gtest.h"
#include "leveldb/keys/key.h"
#include "leveldb/storage/io.h"
#include "leveldb/table/writer.h"
#include "leveldb/util/format.h"
#include "testutil/temp_dir.h"

namespace leveldb::dump {
namespace {

std::string capture(const std::string& path, int* status) {
  return Capture([&](std::FILE* out) { return DumpTable(path, out); }, status);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The dump must list every entry of a table with its decoded internal key, summarise the
// blocks, and on damage report every damaged block while still listing the sound ones.
TEST(DumpTable, EntriesSummaryAndDamage) {
  testutil::TempDir dir;
  iComparer icmp(comparer::DefaultComparer());
  opt::Options o;
  // The empty deleter keeps the shared_ptr from deleting icmp, which lives on the stack.
  o.Comparer = std::shared_ptr<const comparer::Comparer>(&icmp, [](auto*) {});
  o.BlockSize = 256;
  storage::StringWriter sink;
  table::Writer w(&sink, &o);
  for (int i = 0; i < 100; i++) {
    // Zero padding makes append order match key order. For i = 10 this gives key010, sequence
    // 1010, a deletion with an empty value.
    iKey k = newIkey(util::Sprintf("key%03d", i), 1000 + i, i % 10 == 0 ? kTypeDeletion : 1);
    ASSERT_FALSE(w.Append(k.bytes(), i % 10 == 0 ? "" : util::Sprintf("v\"%d", i)));
  }
  ASSERT_FALSE(w.Close());
  std::string path = dir.Join("000012.sst");
  writeFile(path, sink.str());

  int status;
  std::string s = capture(path, &status);
  EXPECT_EQ(status, 0) << s;
  EXPECT_NE(s.find("\"key001\" seq=1001 kind=val \"v\\\"1\"\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\"key010\" seq=1010 kind=del \"\"\n"), std::string::npos) << s;
  EXPECT_NE(s.find("entries: 100\n"), std::string::npos) << s;
  EXPECT_NE(s.find("filter: none\n"), std::string::npos) << s;
  EXPECT_NE(s.find("problems: 0\n"), std::string::npos) << s;
  size_t at = s.find("data blocks: ");
  ASSERT_NE(at, std::string::npos);
  int blocks = std::atoi(s.c_str() + at + 13);
  EXPECT_GT(blocks, 3);

  // Damage two data blocks: both are reported, the others still listed.
  std::string bad = sink.str();
  // The flips must land in different data blocks, or one checksum problem would cover both. They
  // must also leave the entries walkable, since structural damage is noted as a further problem.
  bad[10] ^= 1;
  bad[700] ^= 1;
  writeFile(path, bad);
  s = capture(path, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(s.find("problems: 2\n"), std::string::npos) << s;
  EXPECT_NE(s.find("data-block at 0: checksum mismatch"), std::string::npos) << s;
  // key099 is the last entry, so finding it shows the walk went on past both damaged blocks.
  EXPECT_NE(s.find("\"key099\""), std::string::npos) << s;

  writeFile(path, "short");
  s = capture(path, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(s.find("table at 0: too small"), std::string::npos) << s;
}

}  // namespace
}  // namespace leveldb::dump
