#include "leveldb/journal/journal.h"

#include <algorithm>
#include <functional>
#include <random>

#include "gtest/gtest.h"
#include "leveldb/errors/errors.h"
#include "leveldb/util/crc.h"

namespace leveldb::journal {
namespace {

using storage::ErrEOF;
using storage::ErrUnexpectedEOF;
using storage::StringReader;
using storage::StringWriter;

struct Drops : Dropper {
  std::vector<std::pair<std::string, int64_t>> got;  // reason, size
  void Drop(const Error& err) override {
    auto* c = errors::As<ErrCorrupted>(err);
    ASSERT_NE(c, nullptr);
    got.push_back({c->reason, c->size});
  }
};

// Everything a reader gives: the records (torn ones marked), the drops, the final error.
struct ReadOut {
  std::vector<std::string> records;
  std::vector<std::pair<std::string, int64_t>> drops;
  Error end;
};

ReadOut readAll(const std::string& stream, bool strict, bool checksum) {
  StringReader src(stream);
  Drops d;
  Reader r(&src, &d, strict, checksum);
  ReadOut out;
  for (int guard = 0; guard < 10000; guard++) {
    auto [rec, err] = r.Next();
    if (err) {
      out.end = err;
      break;
    }
    std::string s;
    Error rerr = rec.ReadAll(&s);
    if (rerr == ErrUnexpectedEOF())
      s = "<torn>";
    else if (rerr)
      s = "<error>";
    out.records.push_back(s);
  }
  out.drops = d.got;
  return out;
}

std::string record(int i, size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(i);
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Round trips must survive every boundary case of the chunking: empty records, records that
// exactly fill a block, span several blocks, or start with too little room left for a header,
// whatever the flush points.
TEST(Journal, RoundTrip) {
  const std::vector<size_t> sizes = {
      0, 1, 32761, 0, 100000, 32768 - 7 - 5 - 7, 1, 2, 32754, 7, 65536, 3, 32760, 0, 32762, 200};
  std::mt19937 rng(1);
  for (int trial = 0; trial < 8; trial++) {
    SCOPED_TRACE(trial);
    StringWriter sink;
    Writer w(&sink);
    std::vector<std::string> want;
    for (size_t i = 0; i < sizes.size(); i++) {
      auto [rw, err] = w.Next();
      ASSERT_FALSE(err);
      std::string rec = record(static_cast<int>(i), sizes[i]);
      // Written in random pieces.
      size_t off = 0;
      while (off < rec.size()) {
        size_t k = std::min<size_t>(rec.size() - off, 1 + rng() % 40000);
        ASSERT_FALSE(rw.Write(std::string_view(rec).substr(off, k)).err);
        off += k;
      }
      want.push_back(rec);
      if (trial > 0 && rng() % 3 == 0) {
        ASSERT_FALSE(w.Flush());
      }
    }
    ASSERT_FALSE(w.Close());
    for (bool checksum : {true, false}) {
      ReadOut got = readAll(sink.str(), true, checksum);
      EXPECT_EQ(got.end, ErrEOF());
      EXPECT_TRUE(got.drops.empty());
      ASSERT_EQ(got.records.size(), want.size());
      for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got.records[i], want[i]) << i;
    }
  }
}

// The byte layout that other implementations of the format read.
TEST(Journal, Layout) {
  StringWriter sink;
  Writer w(&sink);
  ASSERT_FALSE(w.WriteRecord("0123456789"));
  EXPECT_EQ(sink.str().size(), 0u) << "nothing reaches the sink before Flush";
  ASSERT_FALSE(w.Flush());
  const std::string& s = sink.str();
  ASSERT_EQ(s.size(), 17u);
  EXPECT_EQ(s[4], 10);
  EXPECT_EQ(s[5], 0);
  EXPECT_EQ(s[6], kFullChunk);
  uint32_t crc = util::NewCRC(s.substr(6, 11)).Value();
  EXPECT_EQ(static_cast<uint8_t>(s[0]), crc & 0xff);
  EXPECT_EQ(static_cast<uint8_t>(s[3]), crc >> 24);

  // A 100000-byte record: chunks of 32761, 32761, 32761 and 1717 data bytes.
  StringWriter big;
  Writer w2(&big);
  ASSERT_FALSE(w2.WriteRecord(record(0, 100000)));
  ASSERT_FALSE(w2.Close());
  ASSERT_EQ(big.str().size(), 3 * kBlockSize + 7 + 1717);
  const uint8_t types[] = {kFirstChunk, kMiddleChunk, kMiddleChunk, kLastChunk};
  for (int b = 0; b < 4; b++)
    EXPECT_EQ(static_cast<uint8_t>(big.str()[b * kBlockSize + 6]), types[b]);

  // 5 bytes left in a block are zero-filled and the next record starts at the next block.
  StringWriter pad;
  Writer w3(&pad);
  ASSERT_FALSE(w3.WriteRecord(record(1, kBlockSize - 7 - 5)));
  ASSERT_FALSE(w3.WriteRecord("x"));
  ASSERT_FALSE(w3.Flush());
  ASSERT_EQ(pad.str().size(), kBlockSize + 8);
  EXPECT_EQ(pad.str().substr(kBlockSize - 5, 5), std::string(5, '\0'));
  EXPECT_EQ(readAll(pad.str(), true, true).records.size(), 2u);
}

// Builds a stream of three records: A (fits in block 0), B (spans blocks 0-1), C (in block 1).
struct Stream {
  std::string bytes;
  std::string a = record(1, 100), b = record(2, 40000), c = record(3, 50);
  size_t a_off = 0, b_off = 107, c_off;  // header offsets
  Stream() {
    StringWriter sink;
    Writer w(&sink);
    EXPECT_FALSE(w.WriteRecord(a));
    EXPECT_FALSE(w.WriteRecord(b));
    EXPECT_FALSE(w.WriteRecord(c));
    EXPECT_FALSE(w.Close());
    bytes = sink.str();
    c_off = kBlockSize + 7 + (b.size() - (kBlockSize - b_off - 7));
  }
};

// Damage of every kind, read strict and lax, with checksums on and off: the records returned,
// each dropper call and the final error must be exactly as designed (a lax reader resyncs at the
// next block; a strict one stops for good; orphans are always skipped).
TEST(Journal, DamageMatrix) {
  Stream s;
  const size_t block1_len = s.bytes.size() - kBlockSize;
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    // per (checksum on): lax records, lax drops, strict records, strict drop reason
    std::vector<std::string> lax_on, lax_off;
    std::vector<std::pair<std::string, int64_t>> drops_on, drops_off;
    const char* strict_reason_on;  // null: strict reads like lax and ends at EOF
    const char* strict_reason_off;
  };
  const std::string A = s.a, B = s.b, C = s.c, T = "<torn>";
  const int64_t rest0 = static_cast<int64_t>(kBlockSize - s.b_off);
  std::string flipped_a = A;
  flipped_a[5] ^= 1;
  const std::vector<Case> cases = {
      {"flipped data byte in A",
       [&](std::string& b) { b[s.a_off + 7 + 5] ^= 1; },
       {C},  // A's failure drops block 0: B's first part goes, its last is an orphan
       {flipped_a, B, C},
       {{"checksum mismatch", kBlockSize},
        {"orphan chunk", static_cast<int64_t>(s.c_off - kBlockSize)}},
       {},
       "checksum mismatch",
       nullptr},
      {"flipped checksum of B",
       [&](std::string& b) { b[s.b_off] ^= 1; },
       {A, C},
       {A, B, C},
       {{"checksum mismatch", rest0}, {"orphan chunk", static_cast<int64_t>(s.c_off - kBlockSize)}},
       {},
       "checksum mismatch",
       nullptr},
      {"length of A overflows the block",
       [&](std::string& b) { b[s.a_off + 5] = static_cast<char>(0xff); },
       {C},
       {C},
       {{"chunk length overflows block", kBlockSize},
        {"orphan chunk", static_cast<int64_t>(s.c_off - kBlockSize)}},
       {{"chunk length overflows block", kBlockSize},
        {"orphan chunk", static_cast<int64_t>(s.c_off - kBlockSize)}},
       "chunk length overflows block",
       "chunk length overflows block"},
      {"type of A set to 9",
       [&](std::string& b) { b[s.a_off + 6] = 9; },
       {C},
       {B, C},
       {{"checksum mismatch", kBlockSize},
        {"orphan chunk", static_cast<int64_t>(s.c_off - kBlockSize)}},
       {{"bad chunk type", 107}},
       "checksum mismatch",
       "bad chunk type"},
      {"type of B's last chunk set to full (torn record)",
       [&](std::string& b) { b[kBlockSize + 6] = kFullChunk; },
       {A, T},
       {A, T, B.substr(kBlockSize - s.b_off - 7), C},
       {{"checksum mismatch", static_cast<int64_t>(block1_len)}},
       {{"record torn", static_cast<int64_t>(kBlockSize - s.b_off - 7)}},
       "checksum mismatch",
       "record torn"},
      {"zero tail after C",
       [&](std::string& b) { b += std::string(64, '\0'); },
       {A, B, C},
       {A, B, C},
       {{"zero header", 64}},
       {{"zero header", 64}},
       "zero header",
       "zero header"},
      {"cut between chunks of B",
       [&](std::string& b) { b.resize(kBlockSize); },
       {A, T},
       {A, T},
       {{"missing chunk part", 0}},
       {{"missing chunk part", 0}},
       "missing chunk part",
       "missing chunk part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = s.bytes;
    c.damage(bytes);
    for (bool checksum : {true, false}) {
      SCOPED_TRACE(checksum ? "checksum on" : "checksum off");
      ReadOut lax = readAll(bytes, false, checksum);
      const auto& want = checksum ? c.lax_on : c.lax_off;
      EXPECT_EQ(lax.records, want);
      EXPECT_EQ(lax.drops, checksum ? c.drops_on : c.drops_off);
      EXPECT_EQ(lax.end, ErrEOF());

      ReadOut strict = readAll(bytes, true, checksum);
      const char* reason = checksum ? c.strict_reason_on : c.strict_reason_off;
      if (!reason) {
        EXPECT_EQ(strict.records, lax.records);
        EXPECT_EQ(strict.end, ErrEOF());
        continue;
      }
      ASSERT_TRUE(errors::IsCorrupted(strict.end)) << strict.end.Text();
      auto* inner = errors::As<ErrCorrupted>(errors::As<errors::ErrCorrupted>(strict.end)->Err());
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->reason, reason);
      EXPECT_EQ(strict.drops.back().first, reason);
    }
  }
}

// Truncating the stream at every offset of the last block must never crash or loop, and a lax
// reader must return every record that is complete before the cut.
TEST(Journal, TruncationAtEveryOffset) {
  Stream s;
  for (size_t cut = kBlockSize; cut <= s.bytes.size(); cut++) {
    ReadOut lax = readAll(s.bytes.substr(0, cut), false, true);
    ASSERT_EQ(lax.end, ErrEOF()) << cut;
    ASSERT_GE(lax.records.size(), 1u);
    EXPECT_EQ(lax.records[0], s.a);
    bool c_complete = cut >= s.c_off + 7 + s.c.size();
    EXPECT_EQ(lax.records.back() == s.c, c_complete) << cut;
    ReadOut strict = readAll(s.bytes.substr(0, cut), true, true);
    EXPECT_TRUE(strict.end == ErrEOF() || errors::IsCorrupted(strict.end)) << cut;
  }
}

// A torn record must not swallow the complete record after it.
TEST(Journal, TornRecordKeepsFollowingRecord) {
  StringWriter sink;
  Writer w(&sink);
  auto [rw, err] = w.Next();
  ASSERT_FALSE(err);
  ASSERT_FALSE(rw.Write(record(1, kBlockSize)).err);  // first chunk fills block 0
  // Cut the record short: drop the writer's state by resetting onto the same sink.
  ASSERT_FALSE(w.Reset(&sink));
  std::string bytes = sink.str();  // block 0: FIRST chunk; then a partial block with a MIDDLE
  bytes.resize(kBlockSize);        // remove the continuation
  StringWriter next;
  Writer w2(&next);
  ASSERT_FALSE(w2.WriteRecord("after"));
  ASSERT_FALSE(w2.Close());
  bytes += next.str();
  ReadOut got = readAll(bytes, false, true);
  EXPECT_EQ(got.records, (std::vector<std::string>{"<torn>", "after"}));
  ASSERT_EQ(got.drops.size(), 1u);
  EXPECT_EQ(got.drops[0].first, "record torn");
}

struct FailingSink : storage::ByteWriter {
  explicit FailingSink(int ok) : ok_writes(ok) {}
  int ok_writes;
  int calls = 0;
  Result<size_t> Write(std::string_view d) override {
    if (calls++ >= ok_writes) return {0, errors::New("disk full")};
    return {d.size(), {}};
  }
};

// A writer whose sink failed must keep that error for every later call (no silent loss).
TEST(Journal, WriterKeepsSinkError) {
  FailingSink sink(1);
  Writer w(&sink);
  ASSERT_FALSE(w.WriteRecord(record(0, 40000)));  // one full block written
  ASSERT_FALSE(w.WriteRecord("x"));
  Error err = w.Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "disk full");
  EXPECT_EQ(w.Next().err, err);
  EXPECT_EQ(w.Flush(), err);
  EXPECT_EQ(w.Close(), err);
  // Reset returns none (the error was already set) and starts clean.
  StringWriter good;
  EXPECT_FALSE(w.Reset(&good));
  EXPECT_FALSE(w.WriteRecord("y"));
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(good.str().size(), 8u);
}

// Record handles must go stale at the next generation, and a closed writer stays closed.
TEST(Journal, StaleAndClosed) {
  StringWriter sink;
  Writer w(&sink);
  auto [rw, err] = w.Next();
  ASSERT_FALSE(err);
  ASSERT_FALSE(w.Flush());
  Error stale = rw.Write("x").err;
  EXPECT_TRUE(IsStale(stale));
  EXPECT_EQ(stale.Text(), "leveldb/journal: stale writer");
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(w.Next().err, ErrClosedWriter());
  EXPECT_EQ(w.Close(), ErrClosedWriter());
  EXPECT_EQ(ErrClosedWriter().Text(), "leveldb/journal: closed Writer");

  StringWriter sink2;
  ASSERT_FALSE(w.Reset(&sink2));
  ASSERT_FALSE(w.WriteRecord("one"));
  ASSERT_FALSE(w.WriteRecord("two"));
  ASSERT_FALSE(w.Flush());
  StringReader src(sink2.str());
  Drops d;
  Reader r(&src, &d, false, true);
  auto [r1, e1] = r.Next();
  ASSERT_FALSE(e1);
  auto [b, be] = r1.ReadByte();
  EXPECT_EQ(b, 'o');
  auto [r2, e2] = r.Next();  // the rest of "one" is abandoned
  ASSERT_FALSE(e2);
  char c;
  EXPECT_EQ(r1.Read(&c, 1).err.Text(), "leveldb/journal: stale reader");
  std::string two;
  EXPECT_FALSE(r2.ReadAll(&two));
  EXPECT_EQ(two, "two");
  EXPECT_EQ(r.Next().err, ErrEOF());
  EXPECT_EQ(r.Next().err, ErrEOF());
  // Reset returns the old sticky state and starts over.
  StringReader empty("");
  EXPECT_EQ(r.Reset(&empty, nullptr, true, true), ErrEOF());
  EXPECT_EQ(r.Next().err, ErrEOF());
}

// Reading part of a record and moving on turns its later chunks into orphans, skipped even in
// strict mode.
TEST(Journal, AbandonedRecordIsOrphan) {
  StringWriter sink;
  Writer w(&sink);
  ASSERT_FALSE(w.WriteRecord(record(0, 40000)));
  ASSERT_FALSE(w.WriteRecord("next"));
  ASSERT_FALSE(w.Close());
  StringReader src(sink.str());
  Drops d;
  Reader r(&src, &d, true, true);
  auto [r1, e1] = r.Next();
  ASSERT_FALSE(e1);
  auto [r2, e2] = r.Next();
  ASSERT_FALSE(e2);
  std::string s;
  EXPECT_FALSE(r2.ReadAll(&s));
  EXPECT_EQ(s, "next");
  ASSERT_EQ(d.got.size(), 1u);
  EXPECT_EQ(d.got[0].first, "orphan chunk");
}

// Recovery took damage for a torn end (a clean end of the stream) and so lost what came
// after, or took a record cut short by a crash for damage. The reader must count as torn only
// a record that runs into the end of the stream (or zeros up to it), and everything else, with
// its offset and size, as dropped.
TEST(Journal, DropsTellATornEndFromDamage) {
  // Records 0..3 of 1000 bytes in block 0, then record 4 of 40000 bytes spanning into block 1,
  // then record 5 of 100 bytes in block 1.
  StringWriter sink;
  Writer w(&sink);
  std::vector<size_t> starts;
  const std::vector<size_t> sizes = {1000, 1000, 1000, 1000, 40000, 100};
  for (size_t i = 0; i < sizes.size(); i++) {
    ASSERT_FALSE(w.Flush());
    starts.push_back(sink.str().size());
    ASSERT_FALSE(w.WriteRecord(record(static_cast<int>(i), sizes[i])));
  }
  ASSERT_FALSE(w.Flush());
  const std::string clean = sink.str();
  const size_t rec5 = starts[5];

  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    bool dropped;
    uint64_t offset;  // of the first dropped damage
    bool torn;
    uint64_t tornOffset;
  };
  const Case cases[] = {
      {"clean", [](std::string s) { return s; }, false, 0, false, 0},
      {"cut inside the last record", [&](std::string s) { return s.substr(0, rec5 + 50); }, false,
       0, true, rec5},
      {"cut inside its header", [&](std::string s) { return s.substr(0, rec5 + 3); }, false, 0,
       true, rec5},
      {"cut inside a record spanning blocks",
       [&](std::string s) { return s.substr(0, kBlockSize + 100); }, false, 0, true, starts[4]},
      {"zeros after the end", [](std::string s) { return s + std::string(300, '\0'); }, false, 0,
       true, clean.size()},
      {"flipped byte in the last record",
       [&](std::string s) {
         s[rec5 + 20] ^= 1;
         return s;
       },
       true, rec5, false, 0},
      {"flipped byte mid-block",
       [&](std::string s) {
         s[starts[1] + 20] ^= 1;
         return s;
       },
       true, starts[1], false, 0},
      {"zeroed header before more data",
       [&](std::string s) {
         std::fill(s.begin() + static_cast<long>(starts[2]),
                   s.begin() + static_cast<long>(starts[2] + 7), '\0');
         return s;
       },
       true, starts[2], false, 0},
      {"flipped byte mid-block, then a cut",
       [&](std::string s) {
         s[starts[1] + 20] ^= 1;
         return s.substr(0, rec5 + 50);
       },
       true, starts[1], true, rec5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = c.damage(clean);
    StringReader src(stream);
    Reader r(&src, nullptr, false, true);
    for (int guard = 0; guard < 100; guard++) {
      auto [rec, err] = r.Next();
      if (err) break;
      std::string out;
      (void)rec.ReadAll(&out);
    }
    const Reader::Drops& d = r.Dropped();
    EXPECT_EQ(d.dropped(), c.dropped);
    if (c.dropped) {
      EXPECT_EQ(d.offset, c.offset);
      EXPECT_GT(d.bytes, 0);
    }
    EXPECT_EQ(d.torn, c.torn);
    if (c.torn) {
      EXPECT_EQ(d.tornOffset, c.tornOffset);
      EXPECT_EQ(static_cast<uint64_t>(d.tornBytes), stream.size() - c.tornOffset);
    }
  }
}

}  // namespace
}  // namespace leveldb::journal
