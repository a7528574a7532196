#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "leveldb/cache/cache.h"
#include "leveldb/cache/lru.h"
#include "leveldb/table/filter_block.h"
#include "leveldb/table/reader.h"
#include "leveldb/table/table_testutil.h"
#include "leveldb/table/writer.h"
#include "leveldb/util/buffer_pool.h"
#include "leveldb/util/crc.h"
#include "leveldb/util/format.h"
#include "testutil/iterator_contract.h"

namespace leveldb::table {
namespace {

using testing::buildTable;
using testing::exactFilter;
using testing::kvs;
using testing::memFile;
using testing::openTable;
using testing::tableCorruption;

// ---- helpers ----

struct layout {
  blockHandle meta, index;
  std::vector<blockHandle> data;
  blockHandle filter;
};

// Reads the block handles of a sound table by hand (footer, index and meta-index entries).
layout parseLayout(const std::string& t) {
  layout l;
  std::string_view f(t.data() + t.size() - 48, 48);
  auto [m, n1] = decodeBlockHandle(f);
  auto [i, n2] = decodeBlockHandle(f.substr(n1));
  l.meta = m;
  l.index = i;
  auto blockBytes = [&](blockHandle bh) -> std::string {
    std::string_view raw(t.data() + bh.offset, bh.length);
    if (t[bh.offset + bh.length] == 0) return std::string(raw);
    size_t n = *snappyDecodedLen(raw);
    std::string out(n, '\0');
    snappyDecompress(raw, out.data());
    return out;
  };
  auto entries = [&](blockHandle bh) {
    std::string b = blockBytes(bh);
    block blk;
    blk.data = b;
    EXPECT_FALSE(initBlock(blk));
    blockIter it(std::make_shared<testing::testBlockContext>(), &blk, nullptr, nullptr, false);
    kvs out;
    while (it.Next()) out.emplace_back(it.Key(), it.Value());
    return out;
  };
  for (auto& [k, v] : entries(l.index)) l.data.push_back(decodeBlockHandle(v).first);
  for (auto& [k, v] : entries(l.meta)) l.filter = decodeBlockHandle(v).first;
  return l;
}

// Rewrites the trailer checksum of the block at bh so that only deliberate damage remains.
void fixChecksum(std::string& t, blockHandle bh) {
  uint32_t crc = util::NewCRC(std::string_view(t.data() + bh.offset, bh.length + 1)).Value();
  putUint32LE(t.data() + bh.offset + bh.length + 1, crc);
}

kvs collect(iterator::Iterator& it) {
  kvs out;
  while (it.Next()) out.emplace_back(it.Key(), it.Value());
  return out;
}

kvs numbered(int n, size_t valueLen = 20) {
  kvs e;
  for (int i = 0; i < n; i++) {
    std::string v = util::Sprintf("v%d-", i);
    while (v.size() < valueLen) v += static_cast<char>('a' + (v.size() * 7 + i) % 26);
    v.resize(valueLen);
    e.emplace_back(util::Sprintf("key%06d", i * 2), v);
  }
  return e;
}

uint64_t poolGets(const util::BufferPool& p) {
  // "BufferPool{B·%d Z·... G·%d ...": the count after "G·".
  std::string s = p.String();
  size_t at = s.find("G\xc2\xb7");
  return at == std::string::npos ? 0 : std::stoull(s.substr(at + 3));
}

// ---- round trips ----

// Tables of every shape must read back exactly, forwards, backwards and by seek, with and without
// compression, filters and block cache, for restart intervals 1 and 16.
TEST(Table, RoundTrips) {
  std::string longPrefix(300, 'p');
  struct Shape {
    const char* name;
    kvs entries;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"one entry", {{"only", "value"}}});
  shapes.push_back({"empty key", {{"", "empty key"}, {"a", "b"}}});
  shapes.push_back({"many blocks", numbered(2000)});
  {
    kvs e;
    for (int i = 0; i < 300; i++) e.emplace_back(longPrefix + util::Sprintf("%05d", i), "x");
    shapes.push_back({"long shared prefixes", e});
  }
  {
    kvs e;
    for (int i = 0; i < 60; i++) {
      e.emplace_back(util::Sprintf("k%03d", i),
                     i % 3 == 0 ? std::string() : std::string(i * 997, 'v'));
    }
    shapes.push_back({"empty and large values", e});
  }
  shapes.push_back({"very large value", {{"a", std::string(300000, 'z')}, {"b", "small"}}});
  {
    // Entries of about 100 bytes: blocks end right at the size boundary.
    kvs e = numbered(200, 88);
    shapes.push_back({"keys at block boundaries", e});
  }

  auto filt = std::make_shared<exactFilter>();
  for (const auto& shape : shapes) {
    for (int interval : {1, 16}) {
      for (unsigned comp : {1u, 2u}) {
        for (bool withFilter : {false, true}) {
          for (bool withCache : {false, true}) {
            SCOPED_TRACE(util::Sprintf("%s interval=%d compression=%u filter=%d cache=%d",
                                       shape.name, interval, comp, withFilter, withCache));
            opt::Options o;
            o.BlockRestartInterval = interval;
            o.Compression = comp;
            if (withFilter) o.Filter = filt;
            std::string t = buildTable(shape.entries, &o);
            cache::Cache c(cache::NewLRU(1 << 20));
            util::BufferPool pool(4096 + 5);
            auto r = openTable(
                t, &o, withCache ? std::optional(cache::CacheGetter(&c, 7)) : std::nullopt, &pool);
            ASSERT_TRUE(r);
            ASSERT_FALSE(r->Err()) << r->Err().Text();

            auto it = r->NewIterator(nullptr, nullptr);
            EXPECT_EQ(collect(*it), shape.entries);
            EXPECT_FALSE(it->GetError());
            kvs back;
            for (bool ok = it->Last(); ok; ok = it->Prev())
              back.emplace_back(it->Key(), it->Value());
            std::reverse(back.begin(), back.end());
            EXPECT_EQ(back, shape.entries);

            int64_t prevOff = -1;
            for (size_t i = 0; i < shape.entries.size(); i += 1 + shape.entries.size() / 50) {
              const auto& [k, v] = shape.entries[i];
              ASSERT_TRUE(it->Seek(k));
              EXPECT_EQ(it->Key(), k);
              auto [got, err] = r->Get(k, nullptr);
              ASSERT_FALSE(err) << err.Text();
              EXPECT_EQ(got, v);
              auto [f, ferr] = r->Find(k, true, nullptr);
              ASSERT_FALSE(ferr) << ferr.Text();
              EXPECT_EQ(f.key, k);
              EXPECT_EQ(f.value, v);
              auto [off, oerr] = r->OffsetOf(k);
              ASSERT_FALSE(oerr);
              EXPECT_GE(off, prevOff) << "OffsetOf must not decrease with the key";
              prevOff = off;
            }
            it->Release();
          }
        }
      }
    }
  }
}

// The table iterator must keep the whole iterator contract, ranges included, over a table of
// many small blocks (so ranges cut the first and last block of their span).
TEST(Table, IteratorContract) {
  for (int n : {0, 1, 7, 300}) {
    SCOPED_TRACE(n);
    kvs entries = numbered(n, 10);
    opt::Options o;
    o.BlockSize = 64;
    o.BlockRestartInterval = 4;
    std::vector<std::shared_ptr<Reader>> keep;
    iterator_contract::Options opt;
    opt.supportsRange = true;
    opt.releasedErr = iterator::ErrIterReleased();
    opt.randomSteps = 800;
    iterator_contract::CheckIteratorContract(
        entries,
        [&](const iterator_contract::Entries& e,
            const std::optional<util::Range>& r) -> iterator::IteratorPtr {
          keep.push_back(openTable(buildTable(e, &o), &o));
          return keep.back()->NewIterator(r ? &*r : nullptr, nullptr);
        },
        opt);
  }
}

// Range edge cases of the table iterator: [b, d) yields b and c; a limit before the start
// yields nothing and no error.
TEST(Table, IteratorRanges) {
  kvs entries = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
  for (int bs : {1, 4096}) {
    opt::Options o;
    o.BlockSize = bs;
    auto r = openTable(buildTable(entries, &o), &o);
    util::Range rg{"b", "d"};
    auto it = r->NewIterator(&rg, nullptr);
    EXPECT_EQ(collect(*it), (kvs{{"b", "2"}, {"c", "3"}}));
    util::Range back{"d", "b"};
    auto empty = r->NewIterator(&back, nullptr);
    EXPECT_FALSE(empty->First());
    EXPECT_FALSE(empty->Last());
    EXPECT_FALSE(empty->GetError()) << empty->GetError().Text();
  }
}

// ---- writer ----

// Keys out of order, or equal, fail with the quoted message; the error is sticky, and a closed
// writer refuses everything.
TEST(Writer, OrderAndStickyErrors) {
  storage::StringWriter sink;
  Writer w(&sink, nullptr);
  ASSERT_FALSE(w.Append("b\"x", "1"));
  Error e = w.Append("b\"x", "2");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(),
            "leveldb/table: Writer: keys are not in increasing order: \"b\\\"x\", \"b\\\"x\"");
  EXPECT_TRUE(w.Append("c", "3") == e);
  EXPECT_TRUE(w.Close() == e);

  storage::StringWriter sink2;
  Writer w2(&sink2, nullptr);
  ASSERT_FALSE(w2.Append("a", "1"));
  ASSERT_FALSE(w2.Close());
  EXPECT_EQ(w2.BytesLen(), static_cast<int64_t>(sink2.str().size()));
  EXPECT_EQ(w2.Append("b", "2").Text(), "leveldb/table: writer is closed");
  EXPECT_EQ(w2.Close().Text(), "leveldb/table: writer is closed");
}

// A failing sink's error is returned unchanged and sticks.
TEST(Writer, SinkErrorsStick) {
  struct failing : storage::ByteWriter {
    Error err = errors::New("disk full");
    Result<size_t> Write(std::string_view) override { return {0, err}; }
  } sink;
  opt::Options o;
  o.BlockSize = 10;
  Writer w(&sink, &o);
  Error e = w.Append("a", "0123456789");
  EXPECT_TRUE(e == sink.err);
  EXPECT_TRUE(w.Append("b", "x") == sink.err);
  EXPECT_TRUE(w.Close() == sink.err);
}

// Blocks are cut as soon as their estimate reaches BlockSize, never one entry later; the type
// byte is 0 everywhere without compression and 1 on every block but the filter block with it.
TEST(Writer, BlockCuttingAndCompressionBytes) {
  kvs entries = numbered(500, 88);
  auto filt = std::make_shared<exactFilter>();
  for (unsigned comp : {1u, 2u}) {
    SCOPED_TRACE(comp);
    opt::Options o;
    o.Compression = comp;
    o.Filter = filt;
    storage::StringWriter sink;
    Writer w(&sink, &o);
    for (auto& [k, v] : entries) ASSERT_FALSE(w.Append(k, v));
    ASSERT_FALSE(w.Close());
    const std::string& t = sink.str();
    layout l = parseLayout(t);
    EXPECT_EQ(w.BlocksLen(), static_cast<int>(l.data.size()));
    EXPECT_EQ(w.EntriesLen(), 500);
    ASSERT_GT(l.filter.length, 0u);
    EXPECT_EQ(t[l.filter.offset + l.filter.length], 0) << "the filter block is never compressed";
    for (blockHandle bh : {l.meta, l.index}) {
      EXPECT_EQ(t[bh.offset + bh.length], comp == 2 ? 1 : 0);
    }
    for (blockHandle bh : l.data) EXPECT_EQ(t[bh.offset + bh.length], comp == 2 ? 1 : 0);
    if (comp == 1) {
      // The estimate is the finished size: each block but the last reached 4096 with its last
      // entry (at most 100 bytes) and not before.
      for (size_t i = 0; i + 1 < l.data.size(); i++) {
        EXPECT_GE(l.data[i].length, 4096u);
        EXPECT_LT(l.data[i].length, 4096u + 100);
      }
    }
    EXPECT_EQ(t.substr(t.size() - 8), std::string("\x57\xfb\x80\x8b\x24\x75\x47\xdb", 8));
  }
}

// Tiny blocks compress to more than they were: Snappy is still used for them.
TEST(Writer, CompressionUsedEvenWhenLarger) {
  opt::Options o;
  o.BlockSize = 1;
  std::string t = buildTable({{"a", "b"}, {"c", "d"}}, &o);
  layout l = parseLayout(t);
  for (blockHandle bh : l.data) EXPECT_EQ(t[bh.offset + bh.length], 1);
}

// Blocks compressed on workers are stored in turn: a block stored out of order, an index
// entry or filter region taken from a block not yet stored, or a size answer given too early
// would change the bytes of the table or where a caller cuts its tables. Every input is built
// without and with 1, 2 and 4 workers; the files must be identical, and after every append
// BlocksLen and the size answers must be those of the writer without workers.
TEST(Writer, WorkersMakeTheSameBytes) {
  std::mt19937 rnd(18);
  auto randomBytes = [&](size_t n) {
    std::string v(n, '\0');
    for (auto& c : v) c = static_cast<char>(rnd());
    return v;
  };
  kvs incompressible;
  for (int i = 0; i < 3000; i++)
    incompressible.emplace_back(util::Sprintf("k%07d", i), randomBytes(90));
  kvs large;
  for (int i = 0; i < 12; i++) {
    large.emplace_back(util::Sprintf("big%03d", i),
                       i % 3 == 1 ? randomBytes(300 << 10) : std::string(200 << 10, 'a' + i));
  }
  kvs mixed = numbered(2000, 40);
  for (int i = 0; i < 2000; i += 97) mixed[i].second = randomBytes(9000);
  auto filt = std::make_shared<exactFilter>();
  struct Case {
    const char* name;
    const kvs* entries;
    int blockSize;
    unsigned compression;
    bool filter;
  };
  const kvs empty, one = {{"only", "entry"}};
  const kvs many = numbered(5000, 100);
  const Case cases[] = {
      {"empty", &empty, 4096, 2, true},
      {"one entry", &one, 4096, 2, true},
      {"tiny blocks", &many, 1, 2, true},
      {"tiny blocks, stored", &many, 1, 1, false},
      {"default blocks with filter", &many, 4096, 2, true},
      {"default blocks, stored, filter", &many, 4096, 1, true},
      {"incompressible", &incompressible, 4096, 2, true},
      {"large values", &large, 4096, 2, true},
      {"large values, stored", &large, 4096, 1, false},
      {"mixed sizes, 2 KiB blocks", &mixed, 2048, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opt::Options o;
    o.BlockSize = c.blockSize;
    o.Compression = c.compression;
    if (c.filter) o.Filter = filt;
    for (int workers : {1, 2, 4}) {
      SCOPED_TRACE(workers);
      storage::StringWriter plainSink, workSink;
      Writer plain(&plainSink, &o), worked(&workSink, &o, workers);
      for (size_t i = 0; i < c.entries->size(); i++) {
        const auto& [k, v] = (*c.entries)[i];
        ASSERT_FALSE(plain.Append(k, v));
        ASSERT_FALSE(worked.Append(k, v));
        ASSERT_EQ(worked.BlocksLen(), plain.BlocksLen()) << i;
        ASSERT_TRUE(worked.BytesLenAtLeast(plain.BytesLen())) << i;
        ASSERT_FALSE(worked.BytesLenAtLeast(plain.BytesLen() + 1)) << i;
        if (i % 500 == 0) {
          ASSERT_EQ(worked.BytesLen(), plain.BytesLen()) << i;
        }
      }
      ASSERT_FALSE(plain.Close());
      ASSERT_FALSE(worked.Close());
      EXPECT_EQ(worked.BytesLen(), plain.BytesLen());
      EXPECT_EQ(worked.EntriesLen(), plain.EntriesLen());
      ASSERT_EQ(workSink.str().size(), plainSink.str().size());
      EXPECT_TRUE(workSink.str() == plainSink.str());
    }
  }
}

// A sink's error met while the workers' blocks are stored is returned and sticks, as without
// workers; a writer abandoned with blocks in flight stops its workers.
TEST(Writer, WorkersSinkErrorsStick) {
  struct failing : storage::ByteWriter {
    Error err = errors::New("disk full");
    int okWrites = 3;
    Result<size_t> Write(std::string_view d) override {
      if (okWrites-- > 0) return {d.size(), {}};
      return {0, err};
    }
  } sink;
  opt::Options o;
  o.BlockSize = 10;
  Writer w(&sink, &o, 2);
  Error e;
  for (int i = 0; i < 100 && !e; i++) e = w.Append(util::Sprintf("k%03d", i), "0123456789");
  if (!e) e = w.Close();
  EXPECT_TRUE(e == sink.err) << e.Text();
  EXPECT_TRUE(w.Append("z", "x") == sink.err);
  EXPECT_TRUE(w.Close() == sink.err);
  storage::StringWriter s2;
  Writer abandoned(&s2, &o, 4);
  for (int i = 0; i < 50; i++) ASSERT_FALSE(abandoned.Append(util::Sprintf("k%03d", i), "v"));
}

// ---- filters ----

// Filters are cut per 2 KiB region: blocks at 0 and 4200 give filters 0 and 2 with filter 1
// empty; an empty filter rules a key out without asking the filter; regions past the last
// filter answer "may contain"; a base lg of 64 or more answers "may contain" for every key.
TEST(FilterBlock, Regions) {
  exactFilter f;
  filterWriter w(f.NewGenerator());
  w.flush(0);
  w.add("k1");
  w.flush(4200);
  w.add("k2");
  w.flush(4900);
  w.finish();
  filterBlockView v;
  std::string bytes(w.buf.Bytes());
  ASSERT_EQ(initFilterBlock(bytes, &v), nullptr);
  EXPECT_EQ(v.baseLg, 11u);
  EXPECT_EQ(v.filtersNum, 3u);
  EXPECT_TRUE(v.contains(f, 0, "k1"));
  EXPECT_FALSE(v.contains(f, 0, "k2"));
  int before = f.calls;
  EXPECT_FALSE(v.contains(f, 3000, "k1"));
  EXPECT_EQ(f.calls, before) << "an empty filter answers without the filter";
  EXPECT_TRUE(v.contains(f, 4200, "k2"));
  EXPECT_TRUE(v.contains(f, 1 << 20, "anything"));

  // Two blocks in the same region share one filter.
  filterWriter w2(f.NewGenerator());
  w2.flush(0);
  w2.add("a");
  w2.flush(705);
  w2.add("b");
  w2.flush(1410);
  w2.finish();
  std::string b2(w2.buf.Bytes());
  ASSERT_EQ(initFilterBlock(b2, &v), nullptr);
  EXPECT_EQ(v.filtersNum, 1u);
  EXPECT_TRUE(v.contains(f, 705, "a"));
  EXPECT_TRUE(v.contains(f, 0, "b"));

  for (unsigned char lg : {64, 200, 255}) {
    std::string bad = bytes;
    bad.back() = static_cast<char>(lg);
    ASSERT_EQ(initFilterBlock(bad, &v), nullptr);
    EXPECT_TRUE(v.contains(f, 3000, "k9"));
  }
  EXPECT_STREQ(initFilterBlock("abcd", &v), "too short");
  EXPECT_STREQ(initFilterBlock(std::string("\xff\x00\x00\x00\x0b", 5), &v),
               "invalid data-offsets offset");
}

// A key that the filter rules out costs no data block read; AltFilters are found by name; a
// table whose filter the options do not offer reads without a filter.
TEST(FilterBlock, LookupsUseTheFilter) {
  auto filt = std::make_shared<exactFilter>("test.one");
  opt::Options wo;
  wo.Filter = filt;
  kvs entries = numbered(300);
  std::string t = buildTable(entries, &wo);
  EXPECT_NE(t.find("filter.test.one"), std::string::npos);

  struct Case {
    const char* name;
    opt::Options o;
    bool filtered;
  };
  opt::Options alt;
  alt.AltFilters = {std::make_shared<exactFilter>("other"), filt};
  opt::Options none;
  none.Filter = std::make_shared<exactFilter>("unknown");
  for (const Case& c : {Case{"same filter", wo, true}, Case{"alt filter", alt, true},
                        Case{"no such filter", none, false}}) {
    SCOPED_TRACE(c.name);
    memFile* file;
    auto r = openTable(t, &c.o, std::nullopt, nullptr, &file);
    ASSERT_FALSE(r->Err());
    int reads = file->reads;
    auto [f, err] = r->Find("key000001", true, nullptr);  // between two keys: not in the table
    if (c.filtered) {
      EXPECT_TRUE(err == ErrNotFound());
      EXPECT_EQ(file->reads, reads) << "the filter ruled the key out: no block read";
    } else {
      ASSERT_FALSE(err);  // the next larger key of that block
      EXPECT_EQ(f.key, "key000002");
      EXPECT_GT(file->reads, reads);
    }
    auto [g, gerr] = r->Find("key000004", true, nullptr);
    ASSERT_FALSE(gerr);
    EXPECT_EQ(g.key, "key000004");
  }
  // Without a filter in the options, no filter block is written and the meta-index is empty.
  std::string plain = buildTable(entries, nullptr);
  EXPECT_EQ(parseLayout(plain).filter.length, 0u);
  EXPECT_EQ(plain.find("filter."), std::string::npos);
}

// A meta-index entry whose handle does not decode must leave the reader without a filter (not a
// filter block looked up at offset 0, where data block 0 lives); and a filter handle that
// points at a data block must not let one block's cached form pass for the other's.
TEST(FilterBlock, BadFilterHandles) {
  auto filt = std::make_shared<exactFilter>("f");
  opt::Options o;
  o.Filter = filt;
  o.Compression = opt::NoCompression;
  kvs entries = numbered(300);

  // Build a meta-index by hand and splice it into a table written with no filter.
  auto withMeta = [&](std::string_view value) {
    std::string t = buildTable(entries, &o);
    layout l = parseLayout(t);
    blockWriter mw(16);
    mw.append("filter.f", value);
    mw.finish();
    // Rebuild the tail: data+filter blocks, the new meta-index, the old index, a new footer.
    std::string out = t.substr(0, l.meta.offset);
    blockHandle meta{out.size(), mw.buf.size()};
    out += mw.buf;
    out += '\0';
    out += std::string(4, '\0');
    fixChecksum(out, meta);
    std::string index = t.substr(l.index.offset, l.index.length + 5);
    blockHandle ih{out.size(), l.index.length};
    out += index;
    out += encodeFooter(meta, ih);
    return out;
  };

  {
    SCOPED_TRACE("undecodable handle");
    std::string t = withMeta(std::string("\xff\xff", 2));
    for (bool withCache : {false, true}) {
      cache::Cache c(cache::NewLRU(1 << 20));
      auto r =
          openTable(t, &o, withCache ? std::optional(cache::CacheGetter(&c, 1)) : std::nullopt);
      ASSERT_FALSE(r->Err()) << r->Err().Text();
      auto [f, err] = r->Find("key000000", true, nullptr);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(f.value, entries[0].second);
      auto it = r->NewIterator(nullptr, nullptr);
      EXPECT_EQ(collect(*it), entries);
    }
  }
  {
    SCOPED_TRACE("filter handle at data block 0");
    std::string probe = buildTable(entries, &o);
    blockHandle d0 = parseLayout(probe).data[0];
    std::string h;
    appendBlockHandle(h, d0);
    std::string t = withMeta(h);
    cache::Cache c(cache::NewLRU(1 << 20));
    auto r = openTable(t, &o, cache::CacheGetter(&c, 1));
    ASSERT_FALSE(r->Err()) << r->Err().Text();
    // The lookup caches block 0 as a filter; the data read of block 0 then finds it.
    auto [f, err] = r->Find("key000000", true, nullptr);
    if (err) {
      auto* tc = tableCorruption(err);
      ASSERT_NE(tc, nullptr) << err.Text();
      EXPECT_EQ(tc->Reason, "inconsistent block type");
      EXPECT_EQ(tc->Kind, "filter-block");
      EXPECT_EQ(tc->Pos, 0);
    }
    // The other order: data block cached first, then the filter lookup ignores the mismatch.
    cache::Cache c2(cache::NewLRU(1 << 20));
    auto r2 = openTable(t, &o, cache::CacheGetter(&c2, 1));
    auto it = r2->NewIterator(nullptr, nullptr);
    ASSERT_TRUE(it->First());
    auto [g, gerr] = r2->Find("key000002", true, nullptr);
    ASSERT_FALSE(gerr) << gerr.Text();
    EXPECT_EQ(g.value, entries[1].second);
  }
}

// ---- lookups ----

// Find returns the first key >= the key in one data block only; Get needs an exact match;
// OffsetOf gives 0 before the first key and the end of the data blocks after the last.
TEST(Reader, LookupSemantics) {
  kvs entries = {{"b", "1"}, {"d", "2"}, {"f", "3"}, {"x", "4"}};
  opt::Options o;
  o.BlockSize = 18;  // two entries per block: the separator between "d" and "f" is "e"
  o.Compression = opt::NoCompression;
  std::string t = buildTable(entries, &o);
  layout l = parseLayout(t);
  ASSERT_EQ(l.data.size(), 2u);
  auto r = openTable(t, &o);

  auto [f, err] = r->Find("c", false, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(f.key, "d");
  EXPECT_EQ(f.value, "2");
  EXPECT_TRUE(r->Get("c", nullptr).err == ErrNotFound());
  EXPECT_TRUE(r->Find("y", false, nullptr).err == ErrNotFound());
  // "e" is above every key of block 0 but not above its separator ("e"): the next block's
  // "f" is not returned.
  EXPECT_TRUE(r->Find("e", false, nullptr).err == ErrNotFound());
  auto [k, kerr] = r->FindKey("f", false, nullptr);
  ASSERT_FALSE(kerr);
  EXPECT_EQ(k, "f");

  EXPECT_EQ(r->OffsetOf("a").value, 0);
  EXPECT_EQ(r->OffsetOf("f").value, static_cast<int64_t>(l.data[1].offset));
  EXPECT_EQ(r->OffsetOf("z").value, static_cast<int64_t>(l.meta.offset));
}

// Found keys and values are copies: they stay intact after the block is evicted and its buffer
// reused by the pool for another block.
TEST(Reader, FoundBytesAreOwned) {
  kvs entries = numbered(2000);
  opt::Options o;
  util::BufferPool pool(4096 + 5);
  cache::Cache c(cache::NewLRU(1));  // holds nothing once a lookup ends
  auto r = openTable(buildTable(entries, &o), &o, cache::CacheGetter(&c, 3), &pool);
  auto [f, err] = r->Find(entries[5].first, false, nullptr);
  ASSERT_FALSE(err);
  for (int i = 1000; i < 1100; i++) ASSERT_FALSE(r->Get(entries[i].first, nullptr).err);
  EXPECT_EQ(f.key, entries[5].first);
  EXPECT_EQ(f.value, entries[5].second);
}

// DontFillCache reads do not add blocks to the cache; ordinary reads do.
TEST(Reader, DontFillCache) {
  kvs entries = numbered(500);
  opt::Options o;
  cache::Cache c(cache::NewLRU(1 << 20));
  auto r = openTable(buildTable(entries, &o), &o, cache::CacheGetter(&c, 3));
  opt::ReadOptions ro;
  ro.DontFillCache = true;
  // The index block may be cached by these calls; data blocks must not be.
  ASSERT_FALSE(r->Get(entries[0].first, &ro).err);
  int afterOne = c.Nodes();
  auto it = r->NewIterator(nullptr, &ro);
  EXPECT_EQ(collect(*it).size(), entries.size());
  it->Release();
  EXPECT_EQ(c.Nodes(), afterOne);
  ASSERT_FALSE(r->Get(entries[0].first, nullptr).err);
  EXPECT_GT(c.Nodes(), afterOne);
}

// A lookup of a block that is not cached and is not going to be decompresses it only as far as
// the key looked for. It must answer exactly what the search of the whole block answers: the
// same entry for the first, a middle and the last key of every block and for keys between
// them, the same not-found for a key past a block's last entry (where the walk from the start
// of the block runs into the restart array), and the same error for a damaged block, however
// the block is read (mapped, by position, uncompressed) and whatever makes it uncached.
TEST(Reader, UncachedLookupsAnswerAsWholeBlockSearches) {
  kvs entries = numbered(400, 40);
  // Long values: lengths of two varint bytes, and long literals and copies in the stream.
  for (int i : {7, 150, 399}) {
    std::string& v = entries[static_cast<size_t>(i)].second;
    for (int k = 0; v.size() < 700; k++) v += util::Sprintf("%d", k % 13);
  }
  // Every key, a key just below and just above it, and keys before and after them all.
  std::vector<std::string> keys = {"", "a", "zzz"};
  for (const auto& [k, v] : entries) {
    keys.push_back(k);
    keys.push_back(k.substr(0, k.size() - 1) + static_cast<char>(k.back() - 1));
    keys.push_back(k + '\0');
  }

  struct Config {
    const char* name;
    opt::Compression compression;
    bool mapped;
    int cacheCap;  // 0: no block cache
    bool dontFill;
    bool sharded;  // the block cache's sharded LRU, whose hits are searched in place
  };
  const Config configs[] = {
      {"no cache, mapped", opt::SnappyCompression, true, 0, false, false},
      {"no cache, read by position", opt::SnappyCompression, false, 0, false, false},
      {"full cache", opt::SnappyCompression, true, 1024, false, false},
      {"full sharded cache", opt::SnappyCompression, true, 16 << 10, false, true},
      {"cache with room, searched in place", opt::SnappyCompression, true, 1 << 20, false, true},
      {"cache not filled", opt::SnappyCompression, true, 1 << 20, true, false},
      {"uncompressed", opt::NoCompression, true, 0, false, false},
  };
  struct Damage {
    const char* name;
    int block;  // -1: none; else the data block (-2: the last) whose byte is flipped
  };
  const Damage damages[] = {{"sound", -1}, {"first block", 0}, {"middle block", 3}, {"last", -2}};
  for (const Config& c : configs) {
    opt::Options o;
    o.BlockSize = 512;
    o.Compression = c.compression;
    const std::string sound = buildTable(entries, &o);
    const layout l = parseLayout(sound);
    ASSERT_GT(l.data.size(), 8u);
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(c.name) + ", " + d.name);
      std::string t = sound;
      if (d.block != -1) {
        const blockHandle& bh = l.data[d.block == -2 ? l.data.size() - 1 : d.block];
        t[bh.offset + bh.length / 2] ^= 0x20;
      }
      // The whole-block search: a cache with room, filled by every lookup.
      cache::Cache whole(cache::NewLRU(64 << 20));
      auto want = openTable(t, &o, cache::CacheGetter(&whole, 1));
      std::optional<cache::Cache> small;
      std::optional<cache::CacheGetter> getter;
      if (c.cacheCap > 0) {
        small.emplace(c.sharded ? cache::NewShardedLRU(c.cacheCap) : cache::NewLRU(c.cacheCap));
        getter = cache::CacheGetter(&*small, 1);
      }
      auto f = std::make_unique<memFile>(t);
      f->mappable = c.mapped;
      auto [got, oerr] =
          NewReader(std::move(f), static_cast<int64_t>(t.size()),
                    storage::FileInfo{storage::FileType::kTable, 7}, getter, nullptr, &o);
      ASSERT_FALSE(oerr);
      opt::ReadOptions ro;
      ro.DontFillCache = c.dontFill;
      int notFound = 0, errs = 0;
      for (int pass = 0; pass < 2; pass++) {  // the second pass meets what the first cached
        for (const std::string& k : keys) {
          SCOPED_TRACE(k);
          auto [wf, werr] = want->Find(k, false, nullptr);
          auto [gf, gerr] = got->Find(k, false, &ro);
          ASSERT_EQ(gerr.Text(), werr.Text());
          EXPECT_EQ(gf.key, wf.key);
          EXPECT_EQ(gf.value, wf.value);
          if (werr == ErrNotFound()) notFound++;
          if (werr && werr != ErrNotFound()) errs++;
        }
      }
      // The cases the lookups were meant to meet.
      EXPECT_GT(notFound, 2 * static_cast<int>(l.data.size()));
      EXPECT_EQ(errs > 0, d.block != -1);
    }
  }
}

// After Release every operation fails with ErrReaderReleased and the file is closed once; an
// iterator made before stays memory-safe and reports the release for its next block.
TEST(Reader, Release) {
  kvs entries = numbered(2000);
  opt::Options o;
  memFile* file;
  auto r = openTable(buildTable(entries, &o), &o, std::nullopt, nullptr, &file);
  std::atomic<int> closes{0};
  file->closeCount = &closes;
  auto it = r->NewIterator(nullptr, nullptr);
  ASSERT_TRUE(it->First());
  r->Release();
  r->Release();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(r->Get("key000000", nullptr).err == ErrReaderReleased());
  EXPECT_TRUE(r->OffsetOf("key000000").err == ErrReaderReleased());
  EXPECT_TRUE(r->NewIterator(nullptr, nullptr)->GetError() == ErrReaderReleased());
  while (it->Next()) {
  }
  EXPECT_TRUE(it->GetError() == ErrReaderReleased()) << it->GetError().Text();
  r.reset();
  it->Release();

  auto [nr, err] = NewReader(nullptr, 0, {}, std::nullopt, nullptr, nullptr);
  EXPECT_EQ(nr, nullptr);
  EXPECT_EQ(err.Text(), "leveldb/table: nil file");
}

// ---- damage ----

// Damage must surface as the specified corruption with its kind, position and reason, with
// checksums verified; with them off, damage in a data block must not crash and shows (if at
// all) as a structural corruption or a wrong value.
TEST(Damage, SpecifiedErrors) {
  kvs entries = numbered(1000);
  opt::Options o;
  o.Compression = opt::NoCompression;
  const std::string t = buildTable(entries, &o);
  const layout l = parseLayout(t);
  const int64_t size = static_cast<int64_t>(t.size());

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool atOpen;  // the reader carries the error from the start (no block cache)
    const char* kind;
    int64_t pos;
    std::string reasonPrefix;
  };
  std::vector<Case> cases = {
      {"data block byte", [&](std::string& s) { s[l.data[1].offset + 10] ^= 0x40; }, false,
       "data-block", static_cast<int64_t>(l.data[1].offset), "checksum mismatch, want=0x"},
      {"index block byte", [&](std::string& s) { s[l.index.offset + 3] ^= 0x01; }, true,
       "index-block", static_cast<int64_t>(l.index.offset), "checksum mismatch"},
      {"meta block byte", [&](std::string& s) { s[l.meta.offset] ^= 0x01; }, true, "meta-block",
       static_cast<int64_t>(l.meta.offset), "checksum mismatch"},
      {"footer magic", [&](std::string& s) { s[s.size() - 1] ^= 0x01; }, true, "table-footer",
       size - 48, "bad magic number"},
      {"footer meta handle", [&](std::string& s) { std::memset(&s[s.size() - 48], 0xff, 11); },
       true, "table-footer", size - 48, "bad metaindex block handle"},
      {"footer index handle",
       [&](std::string& s) {
         size_t n1 = decodeBlockHandle(std::string_view(s).substr(s.size() - 48)).second;
         std::memset(&s[s.size() - 48 + n1], 0x80, 40 - n1);
       },
       true, "table-footer", size - 48, "bad index block handle"},
      {"unknown compression type",
       [&](std::string& s) {
         s[l.data[0].offset + l.data[0].length] = 2;
         fixChecksum(s, l.data[0]);
       },
       false, "data-block", 0, "unknown compression type 0x2"},
      {"bad snappy stream",
       [&](std::string& s) {
         s[l.data[0].offset + l.data[0].length] = 1;
         fixChecksum(s, l.data[0]);
       },
       false, "data-block", 0, "snappy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = t;
    c.damage(bad);
    auto r = openTable(bad, &o);
    ASSERT_TRUE(r);
    Error err = r->Err();
    if (!c.atOpen) {
      EXPECT_FALSE(err);
      auto it = r->NewIterator(nullptr, nullptr);
      collect(*it);
      err = it->GetError();
    }
    ASSERT_TRUE(errors::IsCorrupted(err)) << err.Text();
    auto* tc = tableCorruption(err);
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->Kind, c.kind);
    EXPECT_EQ(tc->Pos, c.pos);
    EXPECT_EQ(tc->Reason.substr(0, c.reasonPrefix.size()), c.reasonPrefix) << tc->Reason;
    EXPECT_NE(err.Text().find("[file=000007.ldb]"), std::string::npos) << err.Text();
    if (c.atOpen) {
      // Sticky: every operation reports it.
      EXPECT_TRUE(r->Get("key000000", nullptr).err == err);
      EXPECT_TRUE(r->NewIterator(nullptr, nullptr)->GetError() == err);
    }
  }

  {
    SCOPED_TRACE("checksum message");
    std::string bad = t;
    bad[l.data[1].offset + 10] ^= 0x40;
    uint32_t want = getUint32LE(bad.data() + l.data[1].offset + l.data[1].length + 1);
    uint32_t got =
        util::NewCRC(std::string_view(bad.data() + l.data[1].offset, l.data[1].length + 1)).Value();
    auto r = openTable(bad, &o);
    size_t inBlock1 = 0;
    while (r->OffsetOf(entries[inBlock1].first).value != static_cast<int64_t>(l.data[1].offset)) {
      inBlock1++;
    }
    auto err = r->Get(entries[inBlock1].first, nullptr).err;
    EXPECT_EQ(err.Text(), util::Sprintf("leveldb/table: corruption on data-block (pos=%d): "
                                        "checksum mismatch, want=%#x got=%#x [file=000007.ldb]",
                                        static_cast<int>(l.data[1].offset), want, got));
    // The other blocks still read.
    EXPECT_FALSE(r->Get(entries[0].first, nullptr).err);
  }
  {
    SCOPED_TRACE("checksums off");
    opt::Options off = o;
    off.Strict = opt::StrictReader;  // no block-checksum bit
    for (size_t pos = l.data[1].offset; pos < l.data[1].offset + l.data[1].length; pos += 7) {
      std::string bad = t;
      bad[pos] ^= 0x5a;
      auto r = openTable(bad, &off);
      auto it = r->NewIterator(nullptr, nullptr);
      size_t n = collect(*it).size();
      if (Error e = it->GetError()) {
        auto* tc = tableCorruption(e);
        ASSERT_NE(tc, nullptr) << e.Text();
        EXPECT_EQ(tc->Kind, "data-block") << tc->Reason;
      } else {
        EXPECT_LE(n, entries.size() + 100);
      }
    }
  }
  {
    SCOPED_TRACE("too small");
    auto r = openTable(t.substr(0, 47), &o);
    EXPECT_EQ(r->Err().Text(),
              "leveldb/table: corruption on table (pos=0): too small [file=000007.ldb]");
    EXPECT_TRUE(r->Find("a", false, nullptr).err == r->Err());
  }
  {
    SCOPED_TRACE("with a block cache the index damage is reported per operation");
    std::string bad = t;
    bad[l.index.offset + 3] ^= 0x01;
    cache::Cache c(cache::NewLRU(1 << 20));
    auto r = openTable(bad, &o, cache::CacheGetter(&c, 7));
    EXPECT_FALSE(r->Err());
    auto err = r->Get("key000000", nullptr).err;
    ASSERT_NE(tableCorruption(err), nullptr);
    EXPECT_EQ(tableCorruption(err)->Kind, "index-block");
  }
}

// A truncated file (its size taken after the cut) never reads past its end: the footer is then
// garbage or missing, and the damage is a corruption of the table or its footer.
TEST(Damage, TruncatedFile) {
  kvs entries = numbered(1000);
  opt::Options o;
  const std::string t = buildTable(entries, &o);
  for (size_t cut :
       {size_t(0), size_t(47), size_t(48), t.size() / 2, t.size() - 49, t.size() - 1}) {
    SCOPED_TRACE(cut);
    util::BufferPool pool(4096 + 5);
    auto r = openTable(t.substr(0, cut), &o, std::nullopt, &pool);
    ASSERT_TRUE(r);
    auto* tc = tableCorruption(r->Err());
    ASSERT_NE(tc, nullptr) << r->Err().Text();
    EXPECT_TRUE(tc->Kind == "table" || tc->Kind == "table-footer") << tc->Kind;
    EXPECT_TRUE(r->Get(entries[0].first, nullptr).err == r->Err());
  }
}

// A read that comes back short must be "truncated block read" even when the pool hands out a
// buffer full of an earlier block's bytes (which would pass the checksum).
TEST(Damage, ShortReadIsTruncated) {
  kvs entries = numbered(1000);
  opt::Options o;
  const std::string t = buildTable(entries, &o);
  layout l = parseLayout(t);
  struct shortFile : ReaderAt {
    std::string d;
    uint64_t cutAt;
    Result<size_t> ReadAt(char* dst, size_t n, uint64_t off) override {
      if (off == cutAt) return {n / 2, storage::ErrEOF()};  // leaves the rest untouched
      std::memcpy(dst, d.data() + off, n);
      return {n, {}};
    }
    Error Close() override { return {}; }
  };
  util::BufferPool pool(4096 + 5);
  auto f = std::make_unique<shortFile>();
  f->d = t;
  f->cutAt = l.data[1].offset;
  auto [r, err] =
      NewReader(std::move(f), static_cast<int64_t>(t.size()), {}, std::nullopt, &pool, &o);
  ASSERT_FALSE(r->Err());
  // Fill the pool with block 1's bytes: read it through an honest reader on the same pool.
  auto honest = openTable(t, &o, std::nullopt, &pool);
  size_t inBlock1 = 0;
  while (honest->OffsetOf(entries[inBlock1].first).value !=
         static_cast<int64_t>(l.data[1].offset)) {
    inBlock1++;
  }
  ASSERT_FALSE(honest->Get(entries[inBlock1].first, nullptr).err);
  auto g = r->Get(entries[inBlock1].first, nullptr);
  auto* tc = tableCorruption(g.err);
  ASSERT_NE(tc, nullptr) << g.err.Text();
  EXPECT_EQ(tc->Reason, "truncated block read");
}

// Catches a forward scan whose large reads ahead change what it returns, or lookups whose blocks
// from a map of the file differ from the blocks read: damage in the first, a middle and the last
// data block, and a file whose reads fail from the middle on (not mapped), must give the entries
// and the error that reading block by block gives (the blocks before the damage, then the
// damaged block's error; past a corruption only when not strict), and every lookup the answer of
// an unmapped reader. Without damage the scan takes far fewer reads than there are blocks.
TEST(Damage, ReadAheadScanMatchesBlockReads) {
  kvs entries = numbered(6000, 200);
  for (auto comp : {opt::NoCompression, opt::SnappyCompression}) {
    opt::Options o;
    o.Compression = comp;
    const std::string t = buildTable(entries, &o);
    const layout l = parseLayout(t);
    ASSERT_GT(l.data.size(), 200u);
    // The data block of each entry, found through the index of a sound reader.
    std::vector<size_t> blockOf;
    {
      auto honest = openTable(t, &o);
      size_t b = 0;
      for (const auto& [k, v] : entries) {
        auto off = static_cast<uint64_t>(honest->OffsetOf(k).value);
        while (l.data[b].offset != off) b++;
        blockOf.push_back(b);
      }
    }
    const size_t last = l.data.size() - 1;
    struct Case {
      const char* name;
      size_t bad;      // the damaged block; past the last one: none
      bool flip;       // a flipped byte (else reads fail from the block on)
      bool corrupted;  // the error is a corruption
    } cases[] = {
        {"sound", last + 1, true, false},
        {"first block flipped", 0, true, true},
        {"middle block flipped", last / 2, true, true},
        {"last block flipped", last, true, true},
        {"reads fail from a middle block", last / 2 + 1, false, false},
    };
    for (const auto& tc : cases) {
      for (int mode = 0; mode < 4; mode++) {
        const bool strict = mode & 1, mapped = mode & 2;
        if (mapped && !tc.flip) continue;  // a map has no failing reads
        SCOPED_TRACE(util::Sprintf("%s compression=%u strict=%d mapped=%d", tc.name,
                                   static_cast<unsigned>(comp), strict, mapped));
        std::string bad = t;
        if (tc.bad <= last && tc.flip) bad[l.data[tc.bad].offset + 3] ^= 0x20;
        opt::Options ro = o;
        ro.Strict = strict ? opt::DefaultStrict : opt::StrictBlockChecksum;
        auto f = std::make_unique<memFile>(bad);
        memFile* file = f.get();
        file->mappable = mapped;
        auto [r, oerr] =
            NewReader(std::move(f), static_cast<int64_t>(bad.size()),
                      storage::FileInfo{storage::FileType::kTable, 7}, std::nullopt, nullptr, &ro);
        ASSERT_FALSE(oerr);
        ASSERT_FALSE(r->Err());
        if (tc.bad <= last && !tc.flip) file->failFrom = l.data[tc.bad].offset + 1;
        const int readsAtOpen = file->reads;
        auto it = r->NewIterator(nullptr, nullptr);
        kvs got = collect(*it);
        Error err = it->GetError();
        // Released before the lookups below count reads: a scan's worker may still be reading
        // ahead of where the scan stopped until its iterator lets it go.
        it->Release();
        kvs want;
        const bool stops = tc.bad <= last && (strict || !tc.corrupted);
        for (size_t i = 0; i < entries.size(); i++) {
          if (blockOf[i] == tc.bad) continue;
          if (stops && blockOf[i] > tc.bad) break;
          want.push_back(entries[i]);
        }
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        if (!stops) {
          EXPECT_FALSE(err) << err.Text();
        } else if (tc.corrupted) {
          auto* c = tableCorruption(err);
          ASSERT_NE(c, nullptr) << err.Text();
          EXPECT_EQ(c->Pos, static_cast<int64_t>(l.data[tc.bad].offset));
          EXPECT_EQ(c->Reason.substr(0, 17), "checksum mismatch");
        } else {
          EXPECT_EQ(err.Text(), "memFile: injected read failure");
        }
        if (tc.bad > last) {
          EXPECT_LT(file->reads - readsAtOpen, static_cast<int>(l.data.size() / 8));
        }
        // Lookups: the same answers as a reader of the same bytes that maps nothing, and none
        // of them reads when the file is mapped.
        if (!tc.flip) continue;
        auto plain = openTable(bad, &ro);
        const int readsBefore = file->reads;
        for (size_t i = 0; i < entries.size(); i += 5) {
          auto g = r->Get(entries[i].first, nullptr);
          auto p = plain->Get(entries[i].first, nullptr);
          ASSERT_EQ(g.err.Text(), p.err.Text()) << entries[i].first;
          ASSERT_EQ(g.value, p.value) << entries[i].first;
        }
        if (mapped) {
          EXPECT_EQ(file->reads, readsBefore);
        }
      }
    }
  }
}

// Catches a scan whose next blocks, made on another thread, change what it returns or where it
// stops: a flipped byte in the first, a middle and the last data block, and a table whose bytes
// from a middle block on are lost (reads end short there), scanned without a block cache, with
// one it fills and with one it must not fill, strict and not. The scan gives the entries of the
// blocks before the damage, then exactly the error that reading the damaged block alone gives
// (a lookup in it), and past a corruption (only when not strict) the blocks after it. A sound
// scan fills the cache as a walk that reads each block itself does (a second scan reads
// nothing) or, told not to fill it, leaves it as it was.
TEST(Damage, ScanAheadGivesTheSingleWalk) {
  kvs entries = numbered(3000, 200);
  opt::Options o;
  const std::string t = buildTable(entries, &o);
  const layout l = parseLayout(t);
  ASSERT_GT(l.data.size(), 100u);
  std::vector<size_t> blockOf;
  {
    auto honest = openTable(t, &o);
    size_t b = 0;
    for (const auto& [k, v] : entries) {
      while (l.data[b].offset != static_cast<uint64_t>(honest->OffsetOf(k).value)) b++;
      blockOf.push_back(b);
    }
  }
  const size_t last = l.data.size() - 1;
  enum damage { none, flip, lost };
  struct Case {
    const char* name;
    damage d;
    size_t at;  // the damaged block (lost: the first of the lost ones)
  } cases[] = {
      {"sound", none, 0},
      {"first block flipped", flip, 0},
      {"middle block flipped", flip, last / 2},
      {"last block flipped", flip, last},
      {"lost from a middle block on", lost, last / 2},
  };
  enum cacheUse { noCache, fills, doesNotFill };
  for (const auto& tc : cases) {
    std::string bytes = t;
    if (tc.d == flip) bytes[l.data[tc.at].offset + 3] ^= 0x20;
    auto damaged = [&](size_t b) {
      return (tc.d == flip && b == tc.at) || (tc.d == lost && b >= tc.at);
    };
    for (int strict = 0; strict < 2; strict++) {
      for (cacheUse cu : {noCache, fills, doesNotFill}) {
        SCOPED_TRACE(util::Sprintf("%s strict=%d cache=%d", tc.name, strict, cu));
        opt::Options so = o;
        so.Strict = strict ? opt::DefaultStrict : opt::StrictBlockChecksum;
        auto open = [&](std::optional<cache::CacheGetter> cg) {
          auto f = std::make_unique<memFile>(bytes);
          if (tc.d == lost) {
            f->shortFrom = l.data[tc.at].offset + 1;
            f->shortTo = l.data[last].offset + l.data[last].length + kBlockTrailerLen;
          }
          memFile* file = f.get();
          auto [r, err] =
              NewReader(std::move(f), static_cast<int64_t>(bytes.size()),
                        storage::FileInfo{storage::FileType::kTable, 7}, cg, nullptr, &so);
          EXPECT_FALSE(err);
          return std::make_pair(r, file);
        };
        // The error of the damaged block read by itself: a lookup of its first key.
        std::string wantErr;
        if (tc.d != none) {
          size_t i = 0;
          while (blockOf[i] != tc.at) i++;
          wantErr = open(std::nullopt).first->Get(entries[i].first, nullptr).err.Text();
          ASSERT_NE(wantErr, "");
        }
        const bool stops = tc.d != none && strict;
        kvs want;
        for (size_t i = 0; i < entries.size(); i++) {
          if (damaged(blockOf[i])) {
            if (stops) break;
            continue;
          }
          want.push_back(entries[i]);
        }

        cache::Cache c(cache::NewLRU(64 << 20));
        std::optional<cache::CacheGetter> cg;
        if (cu != noCache) cg = cache::CacheGetter(&c, 5);
        auto [r, file] = open(cg);
        ASSERT_FALSE(r->Err());
        ASSERT_FALSE(r->OffsetOf(entries[0].first).err);  // caches the index block
        const int nodesBefore = c.Nodes();
        opt::ReadOptions ro;
        ro.DontFillCache = cu == doesNotFill;
        auto it = r->NewIterator(nullptr, &ro);
        kvs got = collect(*it);
        const std::string gotErr = it->GetError() ? it->GetError().Text() : "";
        it->Release();
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        EXPECT_EQ(gotErr, stops ? wantErr : "");
        if (cu == doesNotFill) {
          EXPECT_EQ(c.Nodes(), nodesBefore);
        }
        if (cu == fills && tc.d == none) {
          EXPECT_EQ(c.Nodes(), nodesBefore + static_cast<int>(l.data.size()));
          const int readsBefore = file->reads;
          auto again = r->NewIterator(nullptr, nullptr);
          EXPECT_EQ(collect(*again).size(), entries.size());
          again->Release();
          EXPECT_EQ(file->reads, readsBefore);
        }
      }
    }
  }
}

// Catches a scan's worker that outlives what it reads, keeps making blocks past a seek or a
// turn, or starts for a point read: an iterator released in the middle of a scan (then the
// reader and its file destroyed at once), a reader released under a running scan (the scan
// ends with the block it stands in, then the release error, as a walk reading each block
// does), seeks and turns in the middle of a scan (the entries of a plain walk from there), and a
// seek followed by a walk inside one block (exactly one read). A scan told not to scan ahead
// caches exactly the blocks it walked.
TEST(Reader, ScanAheadStopsAtReleaseSeekAndTurn) {
  kvs entries = numbered(3000, 200);
  opt::Options o;
  const std::string t = buildTable(entries, &o);
  const layout l = parseLayout(t);
  const size_t perBlock = entries.size() / l.data.size();
  ASSERT_GT(perBlock, 4u);
  {
    auto r = openTable(t, &o);
    auto it = r->NewIterator(nullptr, nullptr);
    for (size_t i = 0; i < 10 * perBlock; i++) ASSERT_TRUE(it->Next());
    it->Release();
    r.reset();
  }
  {
    auto r = openTable(t, &o);
    auto it = r->NewIterator(nullptr, nullptr);
    size_t n = 0;
    for (; n < 10 * perBlock + perBlock / 2; n++) ASSERT_TRUE(it->Next());
    // The block the scan stands in, by its key.
    auto off = r->OffsetOf(it->Key()).value;
    size_t end = n;
    while (end < entries.size() && r->OffsetOf(entries[end].first).value == off) end++;
    r->Release();
    while (it->Next()) n++;
    EXPECT_EQ(n, end);
    EXPECT_TRUE(it->GetError() == ErrReaderReleased()) << it->GetError().Text();
  }
  {
    auto r = openTable(t, &o);
    auto it = r->NewIterator(nullptr, nullptr);
    size_t at = 0;
    ASSERT_TRUE(it->First());
    struct Move {
      bool seek;     // else turn: walk back
      size_t steps;  // forward steps before the move
      size_t to;     // the entry a seek goes to; the entries walked back
    } moves[] = {{true, 8 * perBlock, 2 * perBlock + 1},
                 {false, 9 * perBlock, 3 * perBlock},
                 {true, 7 * perBlock, 20 * perBlock},
                 {false, 4 * perBlock, 1}};
    for (const auto& m : moves) {
      SCOPED_TRACE(at);
      for (size_t s = 0; s < m.steps; s++) {
        ASSERT_TRUE(it->Next());
        at++;
        ASSERT_EQ(it->Key(), entries[at].first);
      }
      if (m.seek) {
        ASSERT_TRUE(it->Seek(entries[m.to].first));
        at = m.to;
      } else {
        for (size_t s = 0; s < m.to; s++) {
          ASSERT_TRUE(it->Prev());
          at--;
        }
      }
      ASSERT_EQ(it->Key(), entries[at].first);
      ASSERT_EQ(it->Value(), entries[at].second);
    }
    while (it->Next()) {
      at++;
      ASSERT_EQ(it->Key(), entries[at].first);
    }
    EXPECT_EQ(at, entries.size() - 1);
    EXPECT_FALSE(it->GetError());
  }
  {
    memFile* file;
    auto r = openTable(t, &o, std::nullopt, nullptr, &file);
    const int before = file->reads;
    auto it = r->NewIterator(nullptr, nullptr);
    size_t i = 5 * perBlock + 1;
    const auto off = r->OffsetOf(entries[i].first).value;
    ASSERT_TRUE(it->Seek(entries[i].first));
    while (r->OffsetOf(entries[i + 1].first).value == off) {
      ASSERT_TRUE(it->Next());
      i++;
    }
    it->Release();  // joins a worker, had one started
    EXPECT_EQ(file->reads - before, 1);
  }
  {
    cache::Cache c(cache::NewLRU(64 << 20));
    auto r = openTable(t, &o, cache::CacheGetter(&c, 5));
    ASSERT_FALSE(r->OffsetOf(entries[0].first).err);  // caches the index block
    const int nodesBefore = c.Nodes();
    opt::ReadOptions ro;
    ro.DontScanAhead = true;
    auto it = r->NewIterator(nullptr, &ro);
    size_t i = 0;
    for (; i < 10 * perBlock; i++) ASSERT_TRUE(it->Next());
    auto off = static_cast<uint64_t>(r->OffsetOf(entries[i - 1].first).value);
    size_t walked = 0;
    while (l.data[walked].offset != off) walked++;
    it->Release();
    EXPECT_EQ(c.Nodes(), nodesBefore + static_cast<int>(walked + 1));
  }
}

// Read failures other than end of file are returned unchanged, at open and later.
TEST(Damage, IOErrorsPassThrough) {
  kvs entries = numbered(100);
  opt::Options o;
  std::string t = buildTable(entries, &o);
  auto f = std::make_unique<memFile>(t);
  f->failReads = true;
  auto [r, err] =
      NewReader(std::move(f), static_cast<int64_t>(t.size()), {}, std::nullopt, nullptr, &o);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(err.Text(), "memFile: injected read failure");

  memFile* file;
  cache::Cache c(cache::NewLRU(1 << 20));
  auto r2 = openTable(t, &o, cache::CacheGetter(&c, 1), nullptr, &file);
  file->failReads = true;
  auto g = r2->Get(entries[0].first, nullptr);
  EXPECT_EQ(g.err.Text(), "memFile: injected read failure");
  EXPECT_FALSE(errors::IsCorrupted(g.err));
}

// Hostile tables: handles past the end, lengths of 2^63, offset + length wrapping, a Snappy
// block claiming 4 GiB behind a valid checksum. Each is a corruption, and no buffer is taken
// from the pool for a size the file bytes made up.
TEST(Damage, HostileHandles) {
  kvs entries = numbered(300);
  opt::Options o;
  const std::string t = buildTable(entries, &o);
  const layout l = parseLayout(t);

  auto withIndexHandle = [&](blockHandle bad) {
    // A one-entry index (stored, restart interval 1) pointing at bad, put where the old index
    // was; the footer is rewritten to match.
    blockWriter iw(1);
    std::string h;
    appendBlockHandle(h, bad);
    iw.append("zzz", h);
    iw.finish();
    std::string out = t.substr(0, l.index.offset);
    blockHandle ih{out.size(), iw.buf.size()};
    out += iw.buf + std::string(5, '\0');
    fixChecksum(out, ih);
    out += encodeFooter(l.meta, ih);
    return out;
  };
  struct Case {
    const char* name;
    blockHandle bh;
  };
  const uint64_t big = uint64_t(1) << 63;
  for (const Case& c :
       {Case{"past the end", {t.size() + 100, 10}}, Case{"into the footer", {t.size() - 50, 10}},
        Case{"length 2^63", {0, big}}, Case{"wrapping", {~uint64_t(0) - 2, 10}},
        Case{"wrapping length", {16, ~uint64_t(0) - 8}}, Case{"length max", {0, ~uint64_t(0)}}}) {
    SCOPED_TRACE(c.name);
    util::BufferPool pool(4096 + 5);
    auto r = openTable(withIndexHandle(c.bh), &o, std::nullopt, &pool);
    ASSERT_FALSE(r->Err()) << r->Err().Text();
    uint64_t before = poolGets(pool);
    auto g = r->Get("a", nullptr);
    auto* tc = tableCorruption(g.err);
    ASSERT_NE(tc, nullptr) << g.err.Text();
    EXPECT_EQ(tc->Reason, "block handle out of range");
    EXPECT_EQ(tc->Kind, "data-block");
    EXPECT_EQ(poolGets(pool), before) << "no buffer for a made-up size";
    auto it = r->NewIterator(nullptr, nullptr);
    EXPECT_FALSE(it->First());
    EXPECT_TRUE(errors::IsCorrupted(it->GetError()));
  }
  {
    SCOPED_TRACE("footer handles out of range");
    std::string bad = t;
    std::string f = encodeFooter(blockHandle{big, big}, l.index);
    bad.replace(bad.size() - 48, 48, f);
    util::BufferPool pool(4096 + 5);
    auto r = openTable(bad, &o, std::nullopt, &pool);
    auto* tc = tableCorruption(r->Err());
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->Kind, "meta-block");
    EXPECT_EQ(poolGets(pool), 0u);
  }
  {
    SCOPED_TRACE("snappy length of 4 GiB");
    // A block whose Snappy preamble claims 2^32 bytes, with a valid checksum.
    std::string bad = t;
    blockHandle d0 = l.data[0];
    std::string pre;
    appendUvarint(pre, uint64_t(1) << 32);
    bad.replace(d0.offset, pre.size(), pre);
    fixChecksum(bad, d0);
    util::BufferPool pool(4096 + 5);
    auto r = openTable(bad, &o, std::nullopt, &pool);
    ASSERT_FALSE(r->Err());
    uint64_t before = poolGets(pool);
    auto g = r->Get(entries[0].first, nullptr);
    auto* tc = tableCorruption(g.err);
    ASSERT_NE(tc, nullptr) << g.err.Text();
    EXPECT_EQ(tc->Kind, "data-block");
    EXPECT_EQ(poolGets(pool), before + 1) << "only the raw block was taken";
    // 22 times the stored length plus one is refused too.
    std::string bad2 = t;
    std::string pre2;
    appendUvarint(pre2, 22 * d0.length + 1);
    bad2.replace(d0.offset, pre2.size(), pre2);
    fixChecksum(bad2, d0);
    auto r2 = openTable(bad2, &o);
    EXPECT_NE(tableCorruption(r2->Get(entries[0].first, nullptr).err), nullptr);
  }
}

// Hostile block contents inside a sound file (valid checksums): lying restart arrays, shared
// lengths above the previous key, overflowing varints. Each is a corruption of that block.
TEST(Damage, HostileBlockContents) {
  kvs entries = numbered(300);
  opt::Options o;
  o.Compression = opt::NoCompression;
  const std::string t = buildTable(entries, &o);
  const layout l = parseLayout(t);
  const blockHandle d0 = l.data[0];
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  auto restartCountAt = [&](std::string& s, uint32_t v) {
    putUint32LE(&s[d0.offset + d0.length - 4], v);
  };
  std::vector<Case> cases = {
      {"restart count 0", [&](std::string& s) { restartCountAt(s, 0); }},
      {"restart count too big", [&](std::string& s) { restartCountAt(s, 0x40000000); }},
      {"restart offset past entries",
       [&](std::string& s) { putUint32LE(&s[d0.offset + d0.length - 8], 0x7fffffff); }},
      {"shared above previous key", [&](std::string& s) { s[d0.offset] = 0x30; }},
      {"overflowing varint", [&](std::string& s) { std::memset(&s[d0.offset], 0xff, 12); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = t;
    c.damage(bad);
    fixChecksum(bad, d0);
    auto r = openTable(bad, &o);
    ASSERT_FALSE(r->Err());
    auto g = r->Get(entries[0].first, nullptr);
    auto* tc = tableCorruption(g.err);
    ASSERT_NE(tc, nullptr) << g.err.Text();
    EXPECT_EQ(tc->Kind, "data-block");
    EXPECT_EQ(tc->Pos, 0);
    for (auto walk : {0, 1}) {
      auto it = r->NewIterator(nullptr, nullptr);
      if (walk == 0) {
        while (it->Next()) {
        }
      } else {
        for (bool ok = it->Last(); ok; ok = it->Prev()) {
        }
      }
      EXPECT_TRUE(errors::IsCorrupted(it->GetError()));
    }
  }
}

// Strict iterators stop at a corrupt data block; non-strict ones skip it and go on.
TEST(Damage, StrictnessOfIterators) {
  kvs entries = numbered(1000);
  opt::Options o;
  std::string t = buildTable(entries, &o);
  layout l = parseLayout(t);
  t[l.data[2].offset + 5] ^= 1;
  auto r = openTable(t, &o);
  auto strict = r->NewIterator(nullptr, nullptr);
  size_t n = collect(*strict).size();
  EXPECT_TRUE(errors::IsCorrupted(strict->GetError()));
  opt::ReadOptions ro;
  ro.Strict = opt::StrictOverride;  // no reader strictness for this read
  auto lax = r->NewIterator(nullptr, &ro);
  size_t m = collect(*lax).size();
  EXPECT_FALSE(lax->GetError());
  EXPECT_GT(m, n);
  EXPECT_LT(m, entries.size());
}

// ---- threads ----

// Lookups and iterators share one reader from many threads with a block cache of 8 blocks, so
// blocks are evicted and reloaded under the readers' feet.
TEST(Reader, SharedByThreads) {
  kvs entries = numbered(3000);
  opt::Options o;
  std::string t = buildTable(entries, &o);
  util::BufferPool pool(4096 + 5);
  cache::Cache c(cache::NewLRU(8 * 4101));
  auto r = openTable(t, &o, cache::CacheGetter(&c, 9), &pool);
  ASSERT_FALSE(r->Err());
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int w = 0; w < 6; w++) {
    ts.emplace_back([&, w] {
      std::mt19937 rnd(w);
      for (int i = 0; i < 300; i++) {
        const auto& [k, v] = entries[rnd() % entries.size()];
        if (w % 2 == 0) {
          auto [f, err] = r->Find(k, false, nullptr);
          if (err || f.value != v) bad++;
        } else if (i % 50 == 0) {
          util::Range rg{k, std::nullopt};
          auto it = r->NewIterator(&rg, nullptr);
          int n = 0;
          for (bool ok = it->First(); ok && n < 200; ok = it->Next()) n++;
          if (it->GetError()) bad++;
          for (bool ok = it->Prev(); ok && n > 0; ok = it->Prev()) n--;
          if (it->GetError()) bad++;
        } else if (r->OffsetOf(k).err) {
          bad++;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace leveldb::table
