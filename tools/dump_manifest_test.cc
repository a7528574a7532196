#include <cstdio>
#include <fstream>

#include "dump.h"
#include "dump_capture.h"
#include "gtest/gtest.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/storage/io.h"
#include "leveldb/storage/storage.h"
#include "leveldb/version/session_record.h"
#include "testutil/temp_dir.h"

namespace leveldb::dump {
namespace {

std::string run(const std::string& path, int* status) {
  return RunCommand("manifest", path, status);
}

// The dump must decode every field of the records a session writes (written here the way the
// session writes them), print the replayed state,
// and report a damaged record with its offset instead of stopping.
TEST(DumpManifest, RecordsStateAndDamage) {
  testutil::TempDir dir;
  std::string manifest;
  {
    // The records a session writes: the first carries the whole state, the later ones each
    // carry the next file number along with their edit.
    sessionRecord first(7);
    first.setComparer("leveldb.BytewiseComparator");
    first.setJournalNum(0);
    first.setNextFileNum(1);
    first.setSeqNum(0);
    sessionRecord r(7);
    r.addTable(1, 5, 1234, newIkey("a\x01", 3, kTypeValue), newIkey("m", 2, kTypeDeletion));
    r.addCompPtr(1, newIkey("m", 2, kTypeDeletion));
    r.setJournalNum(4);
    r.setSeqNum(77);
    r.setNextFileNum(1);
    sessionRecord d(7);
    d.delTable(1, 5);
    d.addTable(2, 5, 1234, newIkey("a\x01", 3, kTypeValue), newIkey("m", 2, kTypeDeletion));
    d.setNextFileNum(1);
    storage::StringWriter sink;
    journal::Writer w(&sink);
    for (const sessionRecord* rec : {&first, &r, &d}) {
      std::string enc;
      rec->encodeTo(&enc);
      ASSERT_FALSE(w.WriteRecord(enc));
    }
    ASSERT_FALSE(w.Flush());
    manifest = dir.Join(storage::FileInfo{storage::FileType::kManifest, 0}.String());
    std::ofstream(manifest, std::ios::binary) << sink.str();
  }
  int status;
  std::string out = run(manifest, &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* want :
       {"comparer \"leveldb.BytewiseComparator\"", "next-file-num 1", "journal-num 4", "seq-num 77",
        "del-table L1 @5", "add-table L1 @5 size 1234 \"a\\x01\\x01\\x03", "add-table L2 @5",
        "state:", "level 2: 1 tables, 1234 bytes",
        "3 records, 0 damaged records, 0 damaged chunks"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("level 1:"), std::string::npos) << out;

  // Append a record with an unknown tag: reported with its offset, the rest still replayed.
  std::string bytes;
  {
    std::ifstream in(manifest, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A one-byte record "\x0b" (tag 11), chunk type full.
  uint64_t off = bytes.size();
  {
    storage::StringWriter sink;
    journal::Writer w(&sink);
    ASSERT_FALSE(w.WriteRecord("\x0b"));
    ASSERT_FALSE(w.Flush());
    bytes += sink.str();
    std::ofstream(manifest, std::ios::binary) << bytes;
  }
  out = run(manifest, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("damaged record at offset " + std::to_string(off)), std::string::npos) << out;
  EXPECT_NE(out.find("unknown tag 11"), std::string::npos) << out;
  EXPECT_NE(out.find("level 2: 1 tables"), std::string::npos) << out;
}

}  // namespace
}  // namespace leveldb::dump
