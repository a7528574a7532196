#include "leveldb/batch/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "leveldb/errors/errors.h"
#include "leveldb/memdb/memdb.h"

namespace leveldb {
namespace {

using std::string_literals::operator""s;

std::string header(uint64_t seq, uint32_t count) {
  std::string h(12, '\0');
  for (int i = 0; i < 8; i++) h[i] = static_cast<char>(seq >> (8 * i));
  for (int i = 0; i < 4; i++) h[8 + i] = static_cast<char>(count >> (8 * i));
  return h;
}

std::string reasonOf(const Error& e) {
  auto* c = errors::As<errors::ErrCorrupted>(e);
  if (!c) return "not a corruption: " + e.Text();
  auto* b = errors::As<ErrBatchCorrupted>(c->Err());
  return b ? b->Reason : "not a batch corruption: " + e.Text();
}

struct Recorder final : BatchReplay {
  void Put(std::string_view k, std::string_view v) override {
    ops.push_back("put " + std::string(k) + "=" + std::string(v));
  }
  void Delete(std::string_view k) override { ops.push_back("del " + std::string(k)); }
  std::vector<std::string> ops;
};

// Catches a wrong byte layout: header, kind byte, varint lengths at their boundaries.
TEST(Batch, EncodingBytes) {
  Batch empty;
  EXPECT_EQ(empty.Dump(), header(0, 0));

  Batch b;
  ASSERT_FALSE(b.Put("kkk", "vv"));
  EXPECT_EQ(b.size(), 13);
  b.seq = 0x0102;
  EXPECT_EQ(b.Dump(), header(0x0102, 1) + "\x01\x03kkk\x02vv");

  struct Case {
    size_t len;
    std::string varint;
  } cases[] = {
      {0, "\x00"s},      {127, "\x7f"},       {128, "\x80\x01"},
      {200, "\xc8\x01"}, {16383, "\xff\x7f"}, {16384, "\x80\x80\x01"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.len);
    Batch d;
    std::string key(tc.len, 'k');
    ASSERT_FALSE(d.Delete(key));
    EXPECT_EQ(d.Dump(), header(0, 1) + "\x00"s + tc.varint + key);
    EXPECT_EQ(d.size(), static_cast<int64_t>(tc.len + 8));
    Batch back;
    ASSERT_FALSE(back.Load(d.Dump()));
    Recorder r;
    ASSERT_FALSE(back.Replay(r));
    EXPECT_EQ(r.ops, std::vector<std::string>{"del " + key});
  }
}

// Catches a replay that reorders records or confuses kinds, and Reset keeping state.
TEST(Batch, ReplayAndReset) {
  Batch b;
  ASSERT_FALSE(b.Put("a", "1"));
  ASSERT_FALSE(b.Delete("b"));
  ASSERT_FALSE(b.Put("c", ""));
  EXPECT_EQ(b.Len(), 3);
  Recorder r;
  ASSERT_FALSE(b.Replay(r));
  EXPECT_EQ(r.ops, (std::vector<std::string>{"put a=1", "del b", "put c="}));
  b.seq = 9;
  b.sync = true;
  b.Reset();
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.size(), 0);
  EXPECT_FALSE(b.sync);
  EXPECT_EQ(b.Dump(), header(0, 0));
}

// Catches append losing records, the size estimate, or the sync flag of the appended batch.
TEST(Batch, AppendMergesRecordsAndSync) {
  Batch a, p;
  ASSERT_FALSE(a.Put("a", "1"));
  ASSERT_FALSE(p.Put("b", "22"));
  ASSERT_FALSE(p.Delete("c"));
  p.sync = true;
  a.append(p);
  EXPECT_EQ(a.Len(), 3);
  EXPECT_EQ(a.size(), (1 + 1 + 8) + (1 + 2 + 8) + (1 + 8));
  EXPECT_TRUE(a.sync);
  Recorder r;
  ASSERT_FALSE(a.Replay(r));
  EXPECT_EQ(r.ops, (std::vector<std::string>{"put a=1", "put b=22", "del c"}));
  Batch empty;
  a.append(empty);
  EXPECT_EQ(a.Len(), 3);
}

// Catches hostile journal bytes that crash, overflow, or come back with the wrong reason (run
// under asan/ubsan): every failure is a batch corruption with its named reason.
TEST(Batch, HostileDecode) {
  std::string rec = "\x01\x01k\x01v";
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // nullptr: decodes
    int records;         // records delivered before the error (or in total)
  } cases[] = {
      {"too short", header(1, 0).substr(0, 11), "too short", 0},
      {"count 0x80000000", header(1, 0x80000000u), "invalid records length", 0},
      {"count larger than records", header(1, 3) + rec + rec, "invalid records length", 2},
      {"unknown kind", header(1, 1) + "\x02\x01k", "bad record: invalid type", 0},
      {"key runs past end", header(1, 1) + "\x01\x05k", "bad record: invalid key length", 0},
      {"key length truncated", header(1, 1) + "\x01\x80", "bad record: invalid key length", 0},
      {"overlong varint", header(1, 1) + "\x00\x80\x80\x80\x80\x80\x01k"s,
       "bad record: invalid key length", 0},
      {"varint past 32 bits", header(1, 1) + "\x00\xff\xff\xff\xff\x7f"s,
       "bad record: invalid key length", 0},
      {"value runs past end", header(1, 1) + "\x01\x01k\x09v", "bad record: invalid value length",
       0},
      {"value length missing", header(1, 1) + "\x01\x01k", "bad record: invalid value length", 0},
      {"record missing", header(1, 1), "invalid records length", 0},
      {"seq at max", header(kMaxSequence, 1) + rec, nullptr, 1},
      {"seq past max", header(kMaxSequence + 1, 1) + rec, "invalid sequence number", 0},
      {"last record at max", header(kMaxSequence - 1, 2) + rec + rec, nullptr, 2},
      {"last record past max", header(kMaxSequence - 1, 3) + rec + rec + rec,
       "invalid sequence number", 0},
      {"huge seq and count", header(~uint64_t{0}, 0x7fffffff), "invalid sequence number", 0},
      {"trailing bytes", header(1, 1) + rec + "garbage", nullptr, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Batch b;
    int n = 0;
    Error e = b.decode(0, tc.bytes);
    if (!e) {
      e = b.decodeRec([&](int, kType, std::string_view, std::string_view) {
        n++;
        return Error();
      });
    }
    if (tc.reason) {
      EXPECT_EQ(reasonOf(e), tc.reason);
      EXPECT_EQ(e.Text(), std::string("leveldb: batch corrupted: ") + tc.reason);
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
    EXPECT_EQ(n, tc.records);
    // Load checks the same and never leaves a half-loaded batch behind.
    Batch l;
    Error le = l.Load(tc.bytes);
    EXPECT_EQ(static_cast<bool>(le), tc.reason != nullptr);
    if (le) {
      EXPECT_EQ(l.Len(), 0);
    }
  }
}

// Catches a lowest-sequence bound that is not enforced by decode.
TEST(Batch, DecodeLowestSequence) {
  Batch b;
  EXPECT_EQ(reasonOf(b.decode(10, header(9, 0))), "invalid sequence number");
  EXPECT_FALSE(b.decode(10, header(10, 0)));
}

// Catches Load keeping trailing garbage (a later append would carry it into the journal) or
// adopting the caller's buffer.
TEST(Batch, LoadCopiesAndDropsTrailingBytes) {
  std::string bytes = header(5, 1) + "\x01\x01k\x01v" + "junk";
  Batch b;
  ASSERT_FALSE(b.Load(bytes));
  bytes.assign(bytes.size(), 'X');  // the batch must not depend on the caller's bytes
  EXPECT_EQ(b.seq, 5u);
  EXPECT_EQ(b.size(), 5);
  ASSERT_FALSE(b.Put("k2", "v2"));
  std::string want = header(5, 2) + "\x01\x01k\x01v" + "\x01\x02k2\x02v2";
  EXPECT_EQ(b.Dump(), want);
  Batch again;
  ASSERT_FALSE(again.Load(b.Dump()));
  EXPECT_EQ(again.Len(), 2);
}

std::vector<std::string> Dump(memdb::DB& db) {
  std::vector<std::string> out;
  auto it = db.NewIterator(std::nullopt);
  for (bool ok = it->First(); ok; ok = it->Next()) {
    out.push_back(iKey::StringOf(it->Key()) + "=" + std::string(it->Value()));
  }
  return out;
}

// Catches wrong sequence numbers or kinds in the memory table after a replay, and a revert
// that removes more or less than the replay inserted.
TEST(Batch, MemReplayAndRevert) {
  iComparer icmp(comparer::DefaultComparer());
  memdb::DB db(&icmp, 0);
  ASSERT_FALSE(db.Put(newIkey("other", 1, kTypeValue).bytes(), "keep"));
  Batch b;
  ASSERT_FALSE(b.Put("a", "1"));
  ASSERT_FALSE(b.Delete("b"));
  ASSERT_FALSE(b.Put("a", "2"));
  b.seq = 100;
  ASSERT_FALSE(b.memReplay(&db));
  EXPECT_EQ(Dump(db),
            (std::vector<std::string>{"a,v102=2", "a,v100=1", "b,d101=", "other,v1=keep"}));
  ASSERT_FALSE(b.revertMemReplay(&db));
  EXPECT_EQ(Dump(db), (std::vector<std::string>{"other,v1=keep"}));
  ASSERT_FALSE(b.revertMemReplay(&db)) << "keys not found are ignored";

  memdb::DB db2(&icmp, 0);
  Batch d;
  ASSERT_FALSE(d.memDecodeAndReplay(0, b.Dump(), &db2));
  EXPECT_EQ(db2.Len(), 3u);
  memdb::DB db3(&icmp, 0);
  EXPECT_TRUE(d.memDecodeAndReplay(0, b.Dump().substr(0, 5), &db3));
  EXPECT_EQ(db3.Len(), 0u) << "a decode error leaves the table untouched";
}

// Catches an internal key built wrongly where the replay switches between short keys, built in
// place, and long ones: the key cut or padded at the switch, or a short key after a long one
// carrying the long one's bytes.
TEST(Batch, MemReplayKeysOfEveryLength) {
  const std::vector<size_t> lens = {0, 1, 119, 120, 121, 5000, 200, 3, 120, 7};
  iComparer icmp(comparer::DefaultComparer());
  memdb::DB db(&icmp, 0);
  Batch b;
  std::vector<std::string> want;
  b.seq = 1000;
  for (size_t i = 0; i < lens.size(); i++) {
    std::string key(lens[i], static_cast<char>('a' + i));
    if (i % 2 == 0) {
      ASSERT_FALSE(b.Put(key, "v" + std::to_string(i)));
    } else {
      ASSERT_FALSE(b.Delete(key));
    }
    want.emplace_back(newIkey(key, b.seq + i, i % 2 == 0 ? kTypeValue : kTypeDeletion).bytes());
  }
  ASSERT_FALSE(b.memReplay(&db));
  ASSERT_EQ(db.Len(), lens.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(lens[i]);
    auto [value, err] = db.Get(want[i]);
    EXPECT_FALSE(err) << "the exact internal key is stored";
    EXPECT_EQ(value, i % 2 == 0 ? "v" + std::to_string(i) : "");
  }
  ASSERT_FALSE(b.revertMemReplay(&db));
  EXPECT_EQ(db.Len(), 0u);
}

// Catches a write whose sequence numbers would pass the maximum stopping the process instead of
// returning an error, and partial inserts before that error.
TEST(Batch, MemReplayPastMaxSequenceIsAnError) {
  iComparer icmp(comparer::DefaultComparer());
  memdb::DB db(&icmp, 0);
  Batch b;
  ASSERT_FALSE(b.Put("a", "1"));
  ASSERT_FALSE(b.Put("b", "2"));
  b.seq = kMaxSequence;  // the second record would get kMaxSequence + 1
  EXPECT_EQ(reasonOf(b.memReplay(&db)), "invalid sequence number");
  EXPECT_EQ(db.Len(), 0u);
  b.seq = kMaxSequence - 1;
  EXPECT_FALSE(b.memReplay(&db));
  EXPECT_EQ(db.Len(), 2u);
}

// Catches a growth rule that reallocates on every record of a big batch (quadratic copying).
TEST(Batch, GrowthIsAmortised) {
  Batch b;
  int reallocs = 0;
  const char* last = nullptr;
  for (int i = 0; i < 20000; i++) {
    ASSERT_FALSE(b.Put("key" + std::to_string(i), "value"));
    if (b.data().data() != last) {
      reallocs++;
      last = b.data().data();
    }
  }
  EXPECT_LT(reallocs, 200);
  // Reset keeps the storage: refilling does not reallocate.
  b.Reset();
  ASSERT_FALSE(b.Put("k", "v"));
  EXPECT_EQ(b.data().data(), last);
}

}  // namespace
}  // namespace leveldb
