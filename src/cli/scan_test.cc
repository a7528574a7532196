// Export and count walked in parts on several threads against the single walk over the same
// database: the same bytes, the same count, and after damage the same records before the
// same error.
#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/tool.h"
#include "leveldb/db.h"
#include "leveldb/keys/key.h"
#include "leveldb/opt/options.h"
#include "leveldb/table/table_testutil.h"
#include "testutil/temp_dir.h"

namespace leveldb::cli {
namespace {

namespace fs = std::filesystem;

// Small tables and blocks, so that a few thousand records make many tables on several levels.
opt::Options smallTables() {
  opt::Options o;
  o.WriteBuffer = 32 << 10;
  o.CompactionTableSize = 16 << 10;
  o.BlockSize = 1024;
  return o;
}

const ScanOptions kSingle{1, 0};
const ScanOptions kParts{4, 1};

// What an export printed, and its error's text.
struct exported {
  std::string out;
  std::string err;
};

exported exportOf(DB& db, const Modifiers& mods, const ScanOptions& so) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  exported e;
  {
    Output out(f, "tmp", 4096);
    if (Error err = ExportRecords(db, out, mods, so)) e.err = err.Text();
  }
  std::rewind(f);
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) e.out.append(buf, n);
  std::fclose(f);
  return e;
}

std::string countOf(DB& db, const Modifiers& mods, const ScanOptions& so) {
  auto [n, err] = CountRecords(db, mods, so);
  return err ? "error: " + err.Text() : std::to_string(n);
}

std::string keyOf(int i) {
  char k[16];
  std::snprintf(k, sizeof(k), "k%05d", i);
  return k;
}

// Values that do not compress much, so that tables hold many blocks.
std::string valueOf(std::mt19937& rng, int len) {
  std::string v(static_cast<size_t>(len), ' ');
  for (char& c : v) c = static_cast<char>('a' + rng() % 26);
  return v;
}

// Fills db with records on every level the compactions reach: a first generation of even keys
// compacted down, a second that adds odd keys, overwrites and deletes, and a third left in
// level 0 and in the memory table. The odd keys of the upper levels fall between the tables of
// the deepest level, so that a part that ends at such a table's first key holds records of
// other tables after the last one of the table before.
void fill(DB& db) {
  std::mt19937 rng(7);
  for (int i = 0; i < 8000; i += 2) ASSERT_FALSE(db.Put(keyOf(i), valueOf(rng, 60)));
  ASSERT_FALSE(db.CompactRange(util::Range{}));
  for (int i = 0; i < 8000; i += 3) ASSERT_FALSE(db.Put(keyOf(i), valueOf(rng, 40)));
  for (int i = 0; i < 8000; i += 7) ASSERT_FALSE(db.Delete(keyOf(i)));
  ASSERT_FALSE(db.WaitCompactionsIdle());
  for (int i = 1; i < 8000; i += 11) ASSERT_FALSE(db.Put(keyOf(i), valueOf(rng, 30)));
  for (int i = 2; i < 8000; i += 13) ASSERT_FALSE(db.Delete(keyOf(i)));
}

// The modifiers the parts must keep the results of: ranges that begin or end inside parts,
// every format, keys alone.
std::vector<std::pair<std::string, Modifiers>> modifierCases() {
  std::vector<std::pair<std::string, Modifiers>> cases;
  cases.push_back({"everything", Modifiers()});
  Modifiers m;
  m.start = "k01234";
  m.end = "k06543";
  cases.push_back({"start and end", m});
  m = Modifiers();
  m.prefix = "k03";
  cases.push_back({"prefix", m});
  m = Modifiers();
  m.format = Format::kHex;
  cases.push_back({"hex", m});
  m = Modifiers();
  m.keys = true;
  m.format = Format::kEscaped;
  m.start = "k00500";
  cases.push_back({"keys alone", m});
  return cases;
}

// A split that loses, repeats or reorders records at a part boundary or around a record too
// large to be handed over in a chunk, or that sees records of another sequence number (old
// versions a snapshot keeps in deeper tables, deletions in level 0) gives other bytes or
// another count than the single walk.
TEST(ScanParts, SameResultsAsOneWalk) {
  testutil::TempDir dir;
  opt::Options o = smallTables();
  auto [db, err] = OpenFile(dir.path(), &o);
  ASSERT_FALSE(err) << err.Text();
  // A snapshot taken in the middle keeps older records alive in the tables.
  std::mt19937 rng(3);
  for (int i = 0; i < 8000; i += 5) ASSERT_FALSE(db->Put(keyOf(i), valueOf(rng, 50)));
  auto [snap, serr] = db->GetSnapshot();
  ASSERT_FALSE(serr);
  fill(*db);
  // Records too large for the chunks a part hands over: the printer walks on from them.
  for (int i : {2501, 2503, 5001}) ASSERT_FALSE(db->Put(keyOf(i), valueOf(rng, 300 << 10)));
  ASSERT_FALSE(db->WaitCompactionsIdle());

  // The database offers many parts, so that the walks below really are divided.
  auto [keys, kerr] = db->SplitKeys(nullptr, 16);
  ASSERT_FALSE(kerr);
  ASSERT_GE(keys.size(), 8u);

  for (const auto& [name, mods] : modifierCases()) {
    SCOPED_TRACE(name);
    const exported one = exportOf(*db, mods, kSingle);
    EXPECT_EQ(one.err, "");
    EXPECT_FALSE(one.out.empty());
    const exported parts = exportOf(*db, mods, kParts);
    EXPECT_EQ(parts.err, "");
    EXPECT_TRUE(parts.out == one.out) << parts.out.size() << " bytes against " << one.out.size();
    EXPECT_EQ(countOf(*db, mods, kParts), countOf(*db, mods, kSingle));
  }
  snap->Release();
  ASSERT_FALSE(db->Close());
}

#if defined(__GLIBC__)
// Output that stalls (a slow disk, a full pipe) while the walkers run on: they must stay within
// a window of the part being printed instead of laying out every part's lines ahead of it,
// which held the whole export in memory (an export of 10M records peaked at 250 MiB).
TEST(ScanParts, StalledOutputHoldsOnlyAWindowOfParts) {
  testutil::TempDir dir;
  opt::Options o = smallTables();
  auto [db, err] = OpenFile(dir.path(), &o);
  ASSERT_FALSE(err) << err.Text();
  std::mt19937 rng(5);
  for (int i = 0; i < 40000; i++) ASSERT_FALSE(db->Put(keyOf(i), valueOf(rng, 200)));
  ASSERT_FALSE(db->CompactRange(util::Range{}));
  const size_t total = exportOf(*db, {}, kSingle).out.size();  // about 8 MB

  // A stream whose writes wait until the gate opens.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    size_t bytes = 0;
  } g;
  cookie_io_functions_t io{};
  io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
    (void)buf;
    auto* g = static_cast<gate*>(c);
    std::unique_lock<std::mutex> l(g->mu);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(l, [&] { return g->open; });
    g->bytes += n;
    return static_cast<ssize_t>(n);
  };
  std::FILE* f = fopencookie(&g, "w", io);
  ASSERT_NE(f, nullptr);
  const size_t before = mallinfo2().uordblks;
  Error exportErr;
  // A reference, not the structured binding itself: not every compiler lets a lambda capture
  // one.
  DB& database = *db;
  std::thread printer([&] {
    Output out(f, "stalled", 4096);
    exportErr = ExportRecords(database, out, {}, kParts);
  });
  size_t held = 0;
  {
    std::unique_lock<std::mutex> l(g.mu);
    g.cv.wait(l, [&] { return g.entered; });
  }
  // Ample time for the walkers to lay out every part, were they free to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held = mallinfo2().uordblks - std::min(before, mallinfo2().uordblks);
  {
    std::lock_guard<std::mutex> l(g.mu);
    g.open = true;
  }
  g.cv.notify_all();
  printer.join();
  std::fclose(f);
  EXPECT_FALSE(exportErr) << exportErr.Text();
  EXPECT_EQ(g.bytes, total);
  EXPECT_LT(held, total / 4) << "bytes laid out ahead of a stalled output, of " << total;
  ASSERT_FALSE(db->Close());
}
#endif

// Databases written by other software export and count the same in parts as in one walk.
TEST(ScanParts, SharedFixturesAsOneWalk) {
  struct Case {
    const char* name;
    bool splits;  // whether its tables offer a split
  };
  const Case cases[] = {{"chromium-extension-state", false}, {"chromium-local-storage", true}};
  int found = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    if (!clitest::copyFixture(c.name, dir.path())) continue;
    found++;
    auto [db, err] = OpenFile(dir.path(), nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(!db->SplitKeys(nullptr, 8).value.empty(), c.splits);
    const exported one = exportOf(*db, Modifiers(), kSingle);
    EXPECT_EQ(one.err, "");
    const exported parts = exportOf(*db, Modifiers(), kParts);
    EXPECT_EQ(parts.err, "");
    EXPECT_TRUE(parts.out == one.out) << parts.out.size() << " bytes against " << one.out.size();
    EXPECT_EQ(countOf(*db, Modifiers(), kParts), countOf(*db, Modifiers(), kSingle));
    ASSERT_FALSE(db->Close());
  }
  if (found == 0) GTEST_SKIP() << "shared fixtures not found (set LEVELDB_FIXTURES)";
}

// A table of a closed database: its level and its path.
struct tableAt {
  int level;
  std::string path;
};

// The tables of a closed database level by level (level 0 newest first), after letting its
// open's compactions finish, so that the opens of its copies find nothing to compact.
std::vector<tableAt> tablesOf(const std::string& path) {
  opt::Options o = smallTables();
  auto [db, err] = OpenFile(path, &o);
  EXPECT_FALSE(err);
  EXPECT_FALSE(db->WaitCompactionsIdle());
  auto [text, perr] = db->GetProperty("leveldb.sstables");
  EXPECT_FALSE(perr);
  EXPECT_FALSE(db->Close());
  // Lines "--- level N ---" head the levels; each table is "num:size[min .. max]".
  std::vector<tableAt> out;
  int level = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("--- level ", 0) == 0) {
      level = std::stoi(line.substr(10));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    char name[32];
    std::snprintf(name, sizeof(name), "%06llu.ldb", std::stoull(line.substr(0, colon)));
    out.push_back({level, (fs::path(path) / name).string()});
  }
  return out;
}

// The offsets of the data blocks of a table file.
std::vector<int64_t> blockOffsets(const std::string& data) {
  static const iComparer icmp(comparer::DefaultComparer());
  auto [r, err] = table::testing::openTableBytes(data, icmp);
  EXPECT_FALSE(err);
  std::vector<int64_t> out;
  iterator::IteratorPtr it = r->NewIterator(nullptr, nullptr);
  for (bool more = it->First(); more; more = it->Next()) {
    const int64_t off = r->OffsetOf(it->Key()).value;
    if (out.empty() || out.back() != off) out.push_back(off);
  }
  it->Release();
  r->Release();
  return out;
}

// Damage met by one part must end the export where the single walk ends it: a split that
// prints the records of later parts, drops the records before the damage, or reports another
// error (or, for count, a number) differs from the single walk. The damaged table is the
// newest of level 0 (every part reads it), the first of the deepest level (only the first
// parts do), or one in its middle; the damage is a flipped byte in its first, a middle or its
// last data block, or the table cut short.
TEST(ScanParts, DamageEndsTheWalkWhereOneWalkEndsIt) {
  testutil::TempDir dir;
  const std::string pristine = dir.Join("pristine");
  {
    opt::Options o = smallTables();
    auto [db, err] = OpenFile(pristine, &o);
    ASSERT_FALSE(err) << err.Text();
    fill(*db);
    ASSERT_FALSE(db->WaitCompactionsIdle());
    ASSERT_FALSE(db->Close());
  }
  const std::vector<tableAt> tables = tablesOf(pristine);
  ASSERT_GE(tables.size(), 6u);
  ASSERT_EQ(tables.front().level, 0);
  ASSERT_GT(tables.back().level, 1);
  size_t deepest = tables.size() - 1;
  while (deepest > 0 && tables[deepest - 1].level == tables.back().level) deepest--;
  ASSERT_GE(tables.size() - deepest, 4u);
  struct victim {
    const char* name;
    size_t index;
  };
  const victim victims[] = {{"newest table", 0},
                            {"deepest level's first table", deepest},
                            {"a table in the middle", (deepest + tables.size()) / 2},
                            {"the last table", tables.size() - 1}};
  enum damage { kFirstBlock, kMiddleBlock, kLastBlock, kTruncated };
  const std::pair<const char*, damage> damages[] = {{"first block", kFirstBlock},
                                                    {"middle block", kMiddleBlock},
                                                    {"last block", kLastBlock},
                                                    {"truncated", kTruncated}};
  int n = 0;
  for (const victim& v : victims) {
    for (const auto& [dname, d] : damages) {
      SCOPED_TRACE(std::string(v.name) + ", " + dname);
      const std::string path = dir.Join("case" + std::to_string(n++));
      fs::copy(pristine, path);
      const std::string table =
          (fs::path(path) / fs::path(tables[v.index].path).filename()).string();
      std::string bytes;
      {
        std::FILE* f = std::fopen(table.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[1 << 16];
        for (size_t got; (got = std::fread(buf, 1, sizeof(buf), f)) > 0;) bytes.append(buf, got);
        std::fclose(f);
      }
      const std::vector<int64_t> blocks = blockOffsets(bytes);
      ASSERT_GE(blocks.size(), 2u);
      switch (d) {
        case kFirstBlock:
          bytes[static_cast<size_t>(blocks.front()) + 1] ^= 0x55;
          break;
        case kMiddleBlock:
          bytes[static_cast<size_t>(blocks[blocks.size() / 2]) + 1] ^= 0x55;
          break;
        case kLastBlock:
          bytes[static_cast<size_t>(blocks.back()) + 1] ^= 0x55;
          break;
        case kTruncated:
          bytes.resize(bytes.size() / 2);
          break;
      }
      {
        std::FILE* f = std::fopen(table.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
      }
      opt::Options o = smallTables();
      auto [db, err] = OpenFile(path, &o);
      ASSERT_FALSE(err) << err.Text();
      const exported one = exportOf(*db, Modifiers(), kSingle);
      EXPECT_NE(one.err, "");
      const exported parts = exportOf(*db, Modifiers(), kParts);
      EXPECT_EQ(parts.err, one.err);
      EXPECT_TRUE(parts.out == one.out) << parts.out.size() << " bytes against " << one.out.size();
      EXPECT_EQ(countOf(*db, Modifiers(), kParts), countOf(*db, Modifiers(), kSingle));
      ASSERT_FALSE(db->Close());
    }
  }
}

}  // namespace
}  // namespace leveldb::cli
