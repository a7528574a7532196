#include <cstdio>

#include "dump.h"
#include "dump_capture.h"
#include "gtest/gtest.h"
#include "leveldb/journal/journal.h"
#include "leveldb/storage/storage.h"
#include "testutil/temp_dir.h"

namespace leveldb::dump {
namespace {

std::string capture(const std::string& path, int* status) {
  return Capture([&](std::FILE* out) { return DumpJournal(path, out); }, status);
}

// The dump must list every record of a journal the engine wrote and, on damage, name the chunk
// offset and keep going instead of stopping at the first bad byte.
TEST(DumpJournal, RecordsAndDamage) {
  // The payloads here are not batches: a stand-in decoder shows that the hook is called.
  RecordPrinter saved = BatchPrinter();
  BatchPrinter() = [](std::string_view rec, std::FILE* out) {
    std::fprintf(out, "  decoded %zu\n", rec.size());
    return rec.size() != 4;
  };
  testutil::TempDir dir;
  {
    auto [st, err] = storage::OpenFile(dir.path());
    ASSERT_FALSE(err);
    auto [w, werr] = st->GetFile(3, storage::FileType::kJournal)->Create();
    ASSERT_FALSE(werr);
    journal::Writer jw(w.get());
    ASSERT_FALSE(jw.WriteRecord("hello"));
    ASSERT_FALSE(jw.WriteRecord(std::string(40000, 'x')));
    ASSERT_FALSE(jw.WriteRecord("tail"));
    ASSERT_FALSE(jw.Close());
    ASSERT_FALSE(w->Close());
    ASSERT_FALSE(st->Close());
  }
  std::string path = dir.Join("000003.log");
  int status;
  std::string out = capture(path, &status);
  EXPECT_EQ(status, 1) << out;  // one record does not decode
  EXPECT_NE(out.find("record 0 at offset 0: 5 bytes\n  decoded 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("record 1 at offset 12: 40000 bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("3 records, 0 torn, 0 damaged chunks, 1 undecodable\n"), std::string::npos)
      << out;
  BatchPrinter() = nullptr;
  out = capture(path, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("3 records, 0 torn, 0 damaged chunks\n"), std::string::npos) << out;

  std::string bytes = testutil::ReadFileOrEmpty(path);
  bytes[12 + 7 + 3] ^= 1;  // a data byte of the second record
  testutil::WriteFileOrDie(path, bytes);
  out = capture(path, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("damaged chunk at offset 12: checksum mismatch (32756 bytes)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("damaged chunk at offset 32768: orphan chunk"), std::string::npos) << out;
  EXPECT_NE(out.find(": 4 bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("2 records, 0 torn, 2 damaged chunks"), std::string::npos) << out;

  EXPECT_EQ(DumpJournal(dir.Join("missing.log"), stderr), 1);
  BatchPrinter() = saved;
}

}  // namespace
}  // namespace leveldb::dump
