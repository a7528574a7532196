// Unit tests of the data-file reader: the trim over every white-space character, line splitting
// across any read boundary, and the memory bound for long lines and long files.
#include "cli/datafile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tool.h"

namespace leveldb::cli {
namespace {

using clitest::WideText;

// A source that hands out its bytes in pieces of random sizes, ending with an optional error.
class choppyReader final : public storage::ByteReader {
 public:
  choppyReader(std::string data, unsigned seed, size_t maxPiece, Error endErr = Error())
      : data_(std::move(data)), rng_(seed), maxPiece_(maxPiece), endErr_(std::move(endErr)) {}
  Result<size_t> Read(char* dst, size_t n) override {
    if (pos_ == data_.size()) return {0, endErr_ ? endErr_ : storage::ErrEOF()};
    size_t k = std::min({n, data_.size() - pos_, 1 + rng_() % maxPiece_});
    std::copy_n(data_.data() + pos_, k, dst);
    pos_ += k;
    return {k, Error()};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::mt19937 rng_;
  size_t maxPiece_;
  Error endErr_;
};

// A source of `lines` generated lines of `width` bytes each, never held in memory at once.
class generatedReader final : public storage::ByteReader {
 public:
  generatedReader(uint64_t lines, size_t width) : left_(lines), line_(width, 'v') {
    line_[0] = 'k';
    line_[1] = '\t';
    line_.back() = '\n';
  }
  Result<size_t> Read(char* dst, size_t n) override {
    size_t k = 0;
    while (k < n) {
      if (pos_ == line_.size()) {
        if (left_ == 0) break;
        pos_ = 0;
      }
      if (pos_ == 0) left_--;
      size_t m = std::min(n - k, line_.size() - pos_);
      std::copy_n(line_.data() + pos_, m, dst + k);
      pos_ += m;
      k += m;
    }
    if (k == 0) return {0, storage::ErrEOF()};
    return {k, Error()};
  }

 private:
  uint64_t left_;
  std::string line_;
  size_t pos_ = 0;
};

// Every white-space character the trim must take at either end, and look-alikes it must keep:
// a missing character leaves blanks in keys or values; a too eager one eats data.
TEST(TrimSpace, EveryCharacter) {
  const std::vector<std::string> spaces = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const std::string& sp : spaces) {
    SCOPED_TRACE(testing::PrintToString(sp));
    EXPECT_EQ(TrimSpace(sp + "x" + sp), "x");
    EXPECT_EQ(TrimSpace(sp + sp + "a" + sp + "b" + sp + sp), "a" + sp + "b");
    EXPECT_EQ(TrimSpace(sp), "");
  }
  // Not white space: zero-width space U+200B, U+180E (no longer a space), NUL, the BOM, bytes
  // that are not UTF-8 and space encodings cut short.
  const std::vector<std::string> kept = {"\u200b", "\u180e",  std::string(1, '\0'), "\ufeff",
                                         "\xff",   "\xc2",    "\xe2\x80",           "\x85",
                                         "\xa0",   "\xc0\xa0"};
  for (const std::string& k : kept) {
    SCOPED_TRACE(testing::PrintToString(k));
    EXPECT_EQ(TrimSpace(" " + k + "x" + k + " "), k + "x" + k);
  }
  // A space character's bytes preceded by a stray lead byte still end the line in a space.
  EXPECT_EQ(TrimSpace("x\xe2\u00a0"), "x\xe2");
  EXPECT_EQ(TrimSpace(""), "");
}

// Lines split the same way whatever the read boundaries and buffer size: a CR or LF lost at a
// boundary, or a line joined with the next, changes the list.
TEST(DataReader, LinesAcrossReadBoundaries) {
  const std::string data =
      "a\tb\r\n\r\nlong " + std::string(5000, 'z') + "\n\rx\r\r\n\n\nk\tv\rw\r\nlast\r";
  const std::vector<std::string> want = {
      "a\tb", "", "long " + std::string(5000, 'z'), "\rx\r", "", "", "k\tv\rw", "last"};
  for (size_t initial : {1, 2, 7, 4096}) {
    for (size_t piece : {1, 3, 64, 100000}) {
      SCOPED_TRACE(testing::Message() << "buffer " << initial << " pieces " << piece);
      choppyReader src(data, static_cast<unsigned>(initial * 31 + piece), piece);
      DataReader r(src, initial);
      std::vector<std::string> got;
      std::string_view line;
      while (r.NextLine(&line)) got.emplace_back(line);
      EXPECT_EQ(got, want);
      EXPECT_FALSE(r.Err());
    }
  }
}

// A read error ends the lines with that error (not a clean end), after the complete lines.
TEST(DataReader, ReadErrorIsKept) {
  const Error boom = errors::New("boom");
  choppyReader src("k1\tv1\nk2\tv2\npartial", 3, 4, boom);
  DataReader r(src, 4);
  std::string_view k, v;
  std::vector<std::string> keys;
  while (r.Next(&k, &v)) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(r.Err(), boom);
  EXPECT_FALSE(r.Next(&k, &v));
  EXPECT_EQ(r.Err(), boom);
}

// Memory grows with the longest line, not with the file: a buffer that grew per line read or
// kept the whole input would pass 64 MiB here.
TEST(DataReader, MemoryBound) {
  {
    generatedReader src(1 << 20, 100);  // 100 MiB of short lines
    DataReader r(src, 1 << 16);
    std::string_view k, v;
    uint64_t n = 0;
    while (r.Next(&k, &v)) n++;
    EXPECT_EQ(n, 1u << 20);
    EXPECT_EQ(r.BufferSize(), 1u << 16);
  }
  {
    generatedReader src(4, 3 << 20);  // lines of 3 MiB
    DataReader r(src, 1 << 16);
    std::string_view k, v;
    int n = 0;
    while (r.Next(&k, &v)) {
      n++;
      EXPECT_EQ(v.size(), (3u << 20) - 3);
    }
    EXPECT_EQ(n, 4);
    EXPECT_LE(r.BufferSize(), 8u << 20);
  }
}

// The line limit, with a small limit standing in for the 1 GiB one: a line one byte over it
// must end the reading with an error naming its line number (not a silent end, not a skipped
// line, not a buffer that grows on); a line exactly at the limit (its line end, a carriage
// return included, not counted) must pass, whatever the read boundaries. The buffer never grows
// past what the longest allowed line needs.
TEST(DataReader, LineLimit) {
  constexpr size_t kMax = 8;
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> lines;  // returned before the end or the error
    int tooLong;                     // the line number in the error, 0 for none
  };
  const std::vector<Case> cases = {
      {"at the limit", "12345678\n", {"12345678"}, 0},
      {"one over", "123456789\n", {}, 1},
      {"at the limit with CRLF", "12345678\r\nx\n", {"12345678", "x"}, 0},
      {"a CR inside counts", "1234567\r8\n", {}, 1},
      {"last line at the limit", "a\n12345678", {"a", "12345678"}, 0},
      {"last line at the limit with CR", "a\n12345678\r", {"a", "12345678"}, 0},
      {"last line over", "a\nb\n123456789", {"a", "b"}, 3},
      {"lines after a long one are not read", "a\n123456789\nc\n", {"a"}, 2},
      {"far over", "a\n" + std::string(1000, 'x') + "\nc\n", {"a"}, 2},
  };
  for (const Case& c : cases) {
    for (size_t initial : {1, 3, 16}) {
      for (size_t piece : {1, 5, 100}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", buffer " << initial << ", pieces " << piece);
        choppyReader src(c.data, static_cast<unsigned>(initial * 7 + piece), piece);
        DataReader r(src, initial, kMax);
        std::vector<std::string> got;
        std::string_view line;
        while (r.NextLine(&line)) {
          got.emplace_back(line);
          EXPECT_LE(r.BufferSize(), std::max(initial, kMax + 2));
        }
        EXPECT_EQ(got, c.lines);
        if (c.tooLong == 0) {
          EXPECT_FALSE(r.Err()) << r.Err().Text();
        } else {
          EXPECT_EQ(r.Err().Text(),
                    "data file line " + std::to_string(c.tooLong) + " is longer than 8 bytes");
          EXPECT_FALSE(r.NextLine(&line));  // sticky
        }
        EXPECT_LE(r.BufferSize(), std::max(initial, kMax + 2));
      }
    }
  }
}

// Memory follows the line being read: after one long line the buffer goes back to its initial
// size, so a file with one long line early does not hold that much memory for the rest of the
// import (the memory table and the table writer need their own room for it).
TEST(DataReader, BufferShrinksAfterALongLine) {
  std::string data = "k\t" + std::string(3 << 20, 'v') + "\n";
  for (int i = 0; i < 1000; i++) data += "k" + std::to_string(i) + "\tv\n";
  choppyReader src(data, 9, 1 << 20);
  DataReader r(src, 1 << 16);
  std::string_view k, v;
  ASSERT_TRUE(r.Next(&k, &v));
  EXPECT_EQ(v.size(), 3u << 20);
  EXPECT_GE(r.BufferSize(), 3u << 20);
  ASSERT_TRUE(r.Next(&k, &v));
  EXPECT_EQ(k, "k0");
  EXPECT_EQ(r.BufferSize(), 1u << 16);
  int n = 1;
  while (r.Next(&k, &v)) n++;
  EXPECT_EQ(n, 1000);
  EXPECT_FALSE(r.Err());
}

// Catches a byte-order mark read as data (the UTF-8 one ending up in the first key) or a UTF-16
// or UTF-32 file read as bytes, whatever pieces the source hands the mark over in, and a
// UTF-32 LE mark taken for UTF-16 LE (whose mark it begins with).
TEST(DataReader, ByteOrderMarks) {
  struct Case {
    std::string name, data;
    std::vector<std::string> lines;  // the lines read, when no error
    std::string error;               // a part of the error, or empty
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {"no mark", "a\t1\n", {"a\t1"}, ""},
      {"UTF-8 mark dropped", bom + "a\t1\nb\t2", {"a\t1", "b\t2"}, ""},
      {"UTF-8 mark alone", bom, {}, ""},
      {"UTF-8 mark only at the start", "a\n" + bom + "b\n", {"a", bom + "b"}, ""},
      {"a short file", "a", {"a"}, ""},
      {"empty", "", {}, ""},
      {"UTF-16 LE", WideText("a\t1\n", 2, false), {}, "UTF-16 LE"},
      {"UTF-16 BE", WideText("a\t1\n", 2, true), {}, "UTF-16 BE"},
      {"UTF-16 LE mark alone", WideText("", 2, false), {}, "UTF-16 LE"},
      {"UTF-32 LE", WideText("a", 4, false), {}, "UTF-32 LE"},
      {"UTF-32 BE", WideText("a", 4, true), {}, "UTF-32 BE"},
  };
  // A reader for lines of at most one byte holds three: the check must not wait for a fourth.
  {
    choppyReader src("a\nb", 1, 1);
    DataReader r(src, 1, 1);
    std::string_view line;
    ASSERT_TRUE(r.NextLine(&line));
    EXPECT_EQ(line, "a");
  }
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{64}}) {
      SCOPED_TRACE(c.name + ", pieces of up to " + std::to_string(piece));
      choppyReader src(c.data, 7, piece);
      DataReader r(src, 1);
      std::vector<std::string> got;
      std::string_view line;
      while (r.NextLine(&line)) got.emplace_back(line);
      if (c.error.empty()) {
        EXPECT_FALSE(r.Err()) << r.Err().Text();
        EXPECT_EQ(got, c.lines);
      } else {
        ASSERT_TRUE(r.Err());
        EXPECT_TRUE(got.empty());
        EXPECT_NE(r.Err().Text().find(c.error), std::string::npos) << r.Err().Text();
        EXPECT_NE(r.Err().Text().find("convert it"), std::string::npos) << r.Err().Text();
      }
    }
  }
}

// Catches wrong figures in the import summary: the lines read, those skipped and the numbers
// of the first few of them.
TEST(DataReader, CountsSkippedLines) {
  std::string data;
  for (int i = 1; i <= 20; i++) data += i % 3 == 0 ? "skipped line\n" : "k\tv\n";
  choppyReader src(data, 3, 16);
  DataReader r(src);
  std::string_view k, v;
  int records = 0;
  while (r.Next(&k, &v)) records++;
  EXPECT_EQ(records, 14);
  EXPECT_EQ(r.Lines(), 20u);
  EXPECT_EQ(r.Skipped(), 6u);
  EXPECT_EQ(r.FirstSkipped(), (std::vector<uint64_t>{3, 6, 9, 12, 15}));
  EXPECT_EQ(r.BytesRead(), data.size());
}

}  // namespace
}  // namespace leveldb::cli
