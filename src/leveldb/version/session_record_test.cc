#include "leveldb/version/session_record.h"

#include <gtest/gtest.h>

#include <string>

#include "leveldb/errors/errors.h"
#include "leveldb/journal/journal.h"
#include "leveldb/storage/io.h"

namespace leveldb {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

iKey K(std::string_view ukey, uint64_t seq, kType kt = kTypeValue) {
  return newIkey(ukey, seq, kt);
}

// The manifest detail of a decode error, or null when it is not a wrapped manifest corruption.
const ErrManifestCorrupted* Detail(const Error& err) {
  auto* c = errors::As<errors::ErrCorrupted>(err);
  if (c == nullptr) return nullptr;
  return errors::As<ErrManifestCorrupted>(c->Err());
}

// Catches encodings that drift from the on-disk format: the comparer-only and the numbers-only
// records must come out byte for byte.
TEST(SessionRecord, GoldenBytesOfSmallRecords) {
  sessionRecord a(7);
  a.setComparer("leveldb.BytewiseComparator");
  std::string got;
  a.encodeTo(&got);
  EXPECT_EQ(got, std::string("\x01\x1a") + "leveldb.BytewiseComparator");

  sessionRecord b(7);
  b.setJournalNum(5);
  b.setNextFileNum(7);
  b.setSeqNum(300);
  got.clear();
  b.encodeTo(&got);
  EXPECT_EQ(Hex(got),
            "020503070"
            "4ac02");
}

// Catches a wrong field order or grouping: pointers, then deletions, then additions, whatever
// order they were added in, and every field of an added table in place.
TEST(SessionRecord, FullRecordGoldenAndGroupingOrder) {
  sessionRecord r(7);
  r.addTable(2, 9, 1000, K("a", 1), K("b", 2, kTypeDeletion));
  r.delTable(1, 4);
  r.addCompPtr(3, K("p", 5));
  r.setSeqNum(1);
  r.delTable(0, 200);
  r.setComparer("c");
  r.setNextFileNum(10);
  r.setJournalNum(8);
  r.setPrevJournalNum(6);  // never written

  std::string got;
  r.encodeTo(&got);
  std::string want = Bytes({0x01, 0x01, 'c', 0x02, 0x08, 0x03, 0x0a, 0x04, 0x01,
                            // comp ptr: level 3, key "p" seq 5 value
                            0x05, 0x03, 0x09, 'p', 0x01, 0x05, 0, 0, 0, 0, 0, 0,
                            // deletions in list order
                            0x06, 0x01, 0x04, 0x06, 0x00, 0xc8, 0x01,
                            // addition: level 2, num 9, size 1000, imin, imax
                            0x07, 0x02, 0x09, 0xe8, 0x07, 0x09, 'a', 0x01, 0x01, 0, 0, 0, 0, 0, 0,
                            0x09, 'b', 0x00, 0x02, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Hex(got), Hex(want));

  // And it decodes back to the same fields.
  sessionRecord d(7);
  ASSERT_FALSE(d.decode(got));
  EXPECT_EQ(d.comparer, "c");
  EXPECT_EQ(d.journalNum, 8u);
  EXPECT_EQ(d.nextFileNum, 10u);
  EXPECT_EQ(d.seqNum, 1u);
  EXPECT_FALSE(d.has(tagPrevJournalNum));
  ASSERT_EQ(d.compPtrs.size(), 1u);
  EXPECT_EQ(d.compPtrs[0].level, 3);
  EXPECT_EQ(d.compPtrs[0].ikey, K("p", 5));
  ASSERT_EQ(d.deletedTables.size(), 2u);
  EXPECT_EQ(d.deletedTables[1].num, 200u);
  ASSERT_EQ(d.addedTables.size(), 1u);
  EXPECT_EQ(d.addedTables[0].size, 1000u);
  EXPECT_EQ(d.addedTables[0].imax, K("b", 2, kTypeDeletion));
}

// Catches a decoder that ignores the previous journal number or an encoder that writes it.
TEST(SessionRecord, PrevJournalNumIsReadButNeverWritten) {
  sessionRecord r(7);
  ASSERT_FALSE(r.decode(Bytes({0x09, 0x05, 0x02, 0x06})));
  EXPECT_TRUE(r.has(tagPrevJournalNum));
  EXPECT_EQ(r.prevJournalNum, 5u);
  std::string got;
  r.encodeTo(&got);
  EXPECT_EQ(Hex(got), "0206");
}

// Catches an empty record being treated as an error.
TEST(SessionRecord, EmptyInputIsAnEmptyRecord) {
  sessionRecord r(7);
  EXPECT_FALSE(r.decode(std::string_view()));
  EXPECT_EQ(r.hasRec, 0u);
}

// Catches malformed inputs that decode as something, abort, or name the wrong field: every one
// must be a corruption naming the field and the reason.
TEST(SessionRecord, MalformedInputs) {
  std::string key8 = Bytes({0x08, 'k', 1, 0, 0, 0, 0, 0, 0}).substr(1);  // 8-byte key
  struct Case {
    const char* name;
    std::string in;
    const char* field;
    const char* reason;
  } cases[] = {
      {"comparer length, no bytes", Bytes({0x01, 0x05}), "comparer", "short read"},
      {"comparer cut", Bytes({0x01, 0x05, 'a', 'b'}), "comparer", "short read"},
      {"tag then nothing", Bytes({0x02}), "journal-num", "short read"},
      {"journal varint cut", Bytes({0x02, 0x80}), "journal-num", "short read"},
      {"next file num cut", Bytes({0x03}), "next-file-num", "short read"},
      {"seq cut", Bytes({0x04, 0xff}), "seq-num", "short read"},
      {"prev journal cut", Bytes({0x09}), "prev-journal-num", "short read"},
      {"add level 7 of 7", Bytes({0x07, 0x07, 0x01, 0x01}), "add-table.level",
       "invalid level number"},
      // 2^32 + 1 would narrow to level 1 if compared after narrowing.
      {"add level 2^32+1", Bytes({0x07, 0x81, 0x80, 0x80, 0x80, 0x10, 0x01}), "add-table.level",
       "invalid level number"},
      {"del level 9", Bytes({0x06, 0x09, 0x01}), "del-table.level", "invalid level number"},
      {"comp level 100", Bytes({0x05, 0x64}), "comp-ptr.level", "invalid level number"},
      {"add size cut", Bytes({0x07, 0x01, 0x05, 0x80, 0x80}), "add-table.size", "short read"},
      {"add num missing", Bytes({0x07, 0x01}), "add-table.num", "short read"},
      {"add imax missing", std::string(Bytes({0x07, 0x01, 0x05, 0x10, 0x08})) + key8,
       "add-table.imax", "short read"},
      {"overflowing header", std::string(11, '\xff'), "field-header",
       "binary: varint overflows a 64-bit integer"},
      {"overflow in 10th byte", std::string(Bytes({0x02})) + std::string(9, '\xff') + "\x02",
       "journal-num", "binary: varint overflows a 64-bit integer"},
      {"length far beyond record", Bytes({0x01, 0xff, 0xff, 0xff, 0xff, 0x0f, 'x'}), "comparer",
       "short read"},
      {"short imin", Bytes({0x07, 0x01, 0x05, 0x10, 0x03, 'a', 'b', 'c', 0x00}), "add-table.imin",
       "key too short"},
      {"short comp ptr", Bytes({0x05, 0x01, 0x07, 1, 2, 3, 4, 5, 6, 7}), "comp-ptr.ikey",
       "key too short"},
      {"unknown tag 8", Bytes({0x08, 0x02, 0x05}), "field-header", "unknown tag 8"},
      {"unknown tag 10", Bytes({0x0a}), "field-header", "unknown tag 10"},
      {"unknown tag after a good field", Bytes({0x02, 0x05, 0x00}), "field-header",
       "unknown tag 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessionRecord r(7);
    Error err = r.decode(c.in);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::IsCorrupted(err)) << err.Text();
    const ErrManifestCorrupted* d = Detail(err);
    ASSERT_NE(d, nullptr) << err.Text();
    EXPECT_EQ(d->Field, c.field);
    EXPECT_EQ(d->Reason, c.reason);
    EXPECT_EQ(err.Text(),
              std::string("leveldb: manifest corrupted (field '") + c.field + "'): " + c.reason);
  }
}

// Catches a record torn inside the journal decoding as a shorter valid record: the journal's
// unexpected end of a record must become a corruption of the field being read.
TEST(SessionRecord, TornRecordThroughJournalIsCorrupted) {
  sessionRecord r(7);
  r.setJournalNum(77);
  // Big enough to span two blocks, so dropping the second block tears the record.
  for (int i = 0; i < 800; i++)
    r.addTable(1, 100 + i, 5000, K(std::string(20, 'a'), 1), K(std::string(20, 'z'), 2));
  std::string rec;
  r.encodeTo(&rec);
  ASSERT_GT(rec.size(), journal::kBlockSize);

  storage::StringWriter sink;
  journal::Writer jw(&sink);
  ASSERT_FALSE(jw.WriteRecord(rec));
  ASSERT_FALSE(jw.Flush());
  std::string data = sink.str();
  data[journal::kBlockSize + 100] ^= 0x55;  // checksum damage in the second block

  storage::StringReader src(data);
  journal::Reader jr(&src, nullptr, /*strict=*/false, /*checksum=*/true);
  auto [sr, err] = jr.Next();
  ASSERT_FALSE(err);
  sessionRecord d(7);
  Error derr = d.decode(sr);
  ASSERT_TRUE(derr);
  ASSERT_TRUE(errors::IsCorrupted(derr)) << derr.Text();
  ASSERT_NE(Detail(derr), nullptr) << derr.Text();
  EXPECT_EQ(Detail(derr)->Reason, "short read");
}

// Catches merge taking lists or numbers wrongly: single values of the later record win, lists
// are appended.
TEST(SessionRecord, MergeAccumulates) {
  sessionRecord a(7), b(7);
  a.setJournalNum(1);
  a.setSeqNum(9);
  a.addTable(0, 3, 10, K("a", 1), K("b", 1));
  b.setJournalNum(2);
  b.delTable(0, 3);
  a.merge(b);
  EXPECT_EQ(a.journalNum, 2u);
  EXPECT_EQ(a.seqNum, 9u);
  EXPECT_EQ(a.addedTables.size(), 1u);
  EXPECT_EQ(a.deletedTables.size(), 1u);
}

}  // namespace
}  // namespace leveldb
