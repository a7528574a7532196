// The byte buffer: growth, sliding, the small built-in array across moves, and the reading
// operations at the end of the contents.
#include "leveldb/util/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace leveldb::util {
namespace {

bool Inside(const Buffer& b, const char* p) {
  auto* base = reinterpret_cast<const char*>(&b);
  return p >= base && p < base + sizeof b;
}

// A moved buffer that kept pointing at the old object's small array would read freed stack.
TEST(Buffer, MoveRepointsSmallArray) {
  Buffer a;
  a.Write("hello");
  EXPECT_EQ(a.Cap(), 64u);
  EXPECT_TRUE(Inside(a, a.Bytes().data())) << "small contents need no allocation";
  auto* b = new Buffer(std::move(a));
  a.Write("junk that reuses the old array");
  EXPECT_EQ(b->String(), "hello");
  EXPECT_TRUE(Inside(*b, b->Bytes().data()));
  Buffer c;
  c = std::move(*b);
  delete b;
  EXPECT_EQ(c.String(), "hello");
  c.Write(std::string(100, 'x'));  // grows to the heap; a move keeps that storage
  const char* heap = c.Bytes().data();
  Buffer d(std::move(c));
  EXPECT_EQ(d.Bytes().data(), heap);
  EXPECT_EQ(d.Len(), 105u);
  EXPECT_EQ(c.Len(), 0u);
}

// Growth doubles plus the request, and unread bytes slide down instead when they use at most
// half of the storage; either way the contents must survive.
TEST(Buffer, GrowthAndSliding) {
  Buffer b;
  b.Write(std::string(65, 'a'));  // too big for the small array
  EXPECT_EQ(b.Cap(), 65u);
  b.Write("b");
  EXPECT_EQ(b.Cap(), 2 * 65 + 1u);
  EXPECT_EQ(b.Next(60), std::string(60, 'a'));
  size_t cap = b.Cap();
  b.Write(std::string(60, 'c'));  // 6 unread + 60 <= 131/2: slide, no new storage
  EXPECT_EQ(b.Cap(), cap);
  EXPECT_EQ(b.String(), "aaaaab" + std::string(60, 'c'));
  char* p = b.Alloc(3);
  p[0] = 'x', p[1] = 'y', p[2] = 'z';
  b.WriteByte('!');
  EXPECT_EQ(b.Bytes().substr(b.Len() - 4), "xyz!");
  size_t len = b.Len();
  b.Grow(1000);
  EXPECT_EQ(b.Len(), len) << "Grow reserves only";
  EXPECT_GE(b.Cap(), len + 1000);
}

// Truncate keeps a prefix of the unread bytes; 0 also rewinds the read position.
TEST(Buffer, TruncateAndReset) {
  Buffer b;
  b.Write("abcdef");
  b.Next(2);
  b.Truncate(3);
  EXPECT_EQ(b.String(), "cde");
  b.Truncate(0);
  EXPECT_EQ(b.Len(), 0u);
  b.Write("xy");
  EXPECT_EQ(b.String(), "xy");
  EXPECT_DEATH(b.Truncate(3), "leveldb/util.Buffer: truncation out of range");
  EXPECT_DEATH(b.Alloc(static_cast<size_t>(-1)), "leveldb/util.Buffer.Alloc: negative count");
  EXPECT_DEATH(b.Grow(static_cast<size_t>(-5)), "leveldb/util.Buffer.Grow: negative count");
}

// The end of the contents: Read distinguishes an empty destination from end of input, and
// ReadBytes without a delimiter gives everything with ErrEOF().
TEST(Buffer, ReadingAtTheEnd) {
  Buffer b;
  char dst[4];
  auto r = b.Read(dst, 0);
  EXPECT_EQ(r.value, 0u);
  EXPECT_FALSE(r.err);
  r = b.Read(dst, 4);
  EXPECT_EQ(r.err, ErrEOF());
  b.Write("ab\ncd");
  r = b.Read(dst, 1);
  EXPECT_EQ(r.value, 1u);
  EXPECT_EQ(dst[0], 'a');
  auto line = b.ReadBytes('\n');
  EXPECT_EQ(line.value, "b\n");
  EXPECT_FALSE(line.err);
  auto c = b.ReadByte();
  EXPECT_EQ(c.value, 'c');
  line = b.ReadBytes('\n');
  EXPECT_EQ(line.value, "d");
  EXPECT_EQ(line.err, ErrEOF());
  EXPECT_EQ(b.ReadByte().err, ErrEOF());
}

struct ChunkReader {
  std::string data;
  size_t pos = 0;
  size_t chunk;
  Error failAtEnd;
  Result<size_t> Read(char* p, size_t n) {
    if (pos == data.size()) return {0, failAtEnd ? failAtEnd : ErrEOF()};
    size_t k = std::min({n, chunk, data.size() - pos});
    std::copy_n(data.data() + pos, k, p);
    pos += k;
    return {k, Error()};
  }
};

// ReadFrom appends until end of input (not an error) and passes any other error on with the
// count read so far.
TEST(Buffer, ReadFrom) {
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  Buffer b;
  b.Write("pre");
  ChunkReader r{data, 0, 777, Error()};
  auto got = b.ReadFrom(r);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value, 10000);
  EXPECT_EQ(b.String(), "pre" + data);

  Error boom = errors::New("boom");
  ChunkReader bad{"xyz", 0, 2, boom};
  Buffer c;
  got = c.ReadFrom(bad);
  EXPECT_EQ(got.err, boom);
  EXPECT_EQ(got.value, 3);
  EXPECT_EQ(c.String(), "xyz");
}

struct Sink {
  std::string out;
  size_t limit = SIZE_MAX;
  size_t claim = 0;  // when set, the count the sink claims
  Result<size_t> Write(std::string_view b) {
    size_t k = std::min(limit, b.size());
    out.append(b.substr(0, k));
    return {claim ? claim : k, Error()};
  }
};

// WriteTo resets after a full write, reports a silent short write, and treats a sink that
// claims more than it was given as a broken invariant.
TEST(Buffer, WriteTo) {
  Buffer b;
  b.Write("hello world");
  Sink s;
  auto r = b.WriteTo(s);
  EXPECT_EQ(r.value, 11);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(s.out, "hello world");
  EXPECT_EQ(b.Len(), 0u);

  b.Write("abcdef");
  Sink shortSink;
  shortSink.limit = 2;
  r = b.WriteTo(shortSink);
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(r.err, ErrShortWrite());
  EXPECT_EQ(b.String(), "cdef");

  Sink liar;
  liar.claim = 100;
  EXPECT_DEATH(b.WriteTo(liar), "leveldb/util.Buffer.WriteTo: invalid Write count");
}

// Filter generators write through the filter interface.
TEST(Buffer, IsAFilterBuffer) {
  Buffer b;
  filter::Buffer& fb = b;
  fb.Write("ab");
  fb.WriteByte('c');
  std::copy_n("de", 2, fb.Alloc(2));
  EXPECT_EQ(b.String(), "abcde");
}

}  // namespace
}  // namespace leveldb::util
