// Tests of the verify and the repair on damaged databases: a table of damage cases, each checked
// for what the verify reports, for the records the repair recovers against a model that the
// test builds on its own from the files it damaged, and for every replaced file being kept.
#include "leveldb/repair/repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/db.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/storage.h"
#include "leveldb/table/reader.h"
#include "leveldb/table/table_testutil.h"
#include "leveldb/util/range.h"
#include "testutil/mem_fs.h"
#include "testutil/temp_dir.h"

namespace leveldb::repair {
namespace {

namespace fs = std::filesystem;

using KV = std::map<std::string, std::string>;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void writeAll(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The records of a database through an ordinary open; `ok` says whether it opened.
KV contents(const std::string& db, bool* ok = nullptr) {
  KV m;
  auto [d, err] = OpenFile(db, nullptr);
  if (ok) *ok = !err;
  if (err) return m;
  iterator::IteratorPtr it = d->NewIterator(nullptr, nullptr);
  for (bool more = it->First(); more; more = it->Next()) {
    m[std::string(it->Key())] = std::string(it->Value());
  }
  if (ok && it->GetError()) *ok = false;
  it->Release();
  (void)d->Close();
  return m;
}

// The names of the files in dir with the given suffix or prefix, sorted.
std::vector<std::string> names(const std::string& dir, const std::string& part) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.find(part) != std::string::npos) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One entry of a table as the engine's own table reader gives it, and the offset of the data
// block that holds it.
struct tableEntry {
  std::string ikey, value;
  int64_t block;
};

// Every entry of the table file, read with the engine's table reader (not the repair's scanner).
std::vector<tableEntry> tableEntries(const std::string& data) {
  static const iComparer icmp(comparer::DefaultComparer());
  auto [r, err] = table::testing::openTableBytes(data, icmp);
  EXPECT_FALSE(err);
  std::vector<tableEntry> out;
  iterator::IteratorPtr it = r->NewIterator(nullptr, nullptr);
  for (bool more = it->First(); more; more = it->Next()) {
    out.push_back({std::string(it->Key()), std::string(it->Value()), 0});
  }
  EXPECT_FALSE(it->GetError());
  it->Release();
  for (tableEntry& e : out) e.block = r->OffsetOf(e.ikey).value;
  r->Release();
  return out;
}

// The records that the entries leave: the newest version of each user key, deletions hiding
// what they delete.
KV newestOf(const std::vector<tableEntry>& entries) {
  std::map<std::string, std::pair<uint64_t, const tableEntry*>> best;
  for (const tableEntry& e : entries) {
    auto [seq, kt] = iKey::parseNumOf(e.ikey);
    std::string ukey(iKey::ukeyOf(e.ikey));
    auto it = best.find(ukey);
    if (it == best.end() || it->second.first < seq) best[ukey] = {seq, &e};
  }
  KV out;
  for (const auto& [k, v] : best) {
    if (iKey::parseNumOf(v.second->ikey).second == kTypeValue) out[k] = v.second->value;
  }
  return out;
}

// The offsets of the data blocks of a table, in order.
std::vector<int64_t> blocksOf(const std::vector<tableEntry>& entries) {
  std::set<int64_t> s;
  for (const tableEntry& e : entries) s.insert(e.block);
  return {s.begin(), s.end()};
}

// Builds a database of several tables over more than one level, with overwritten and deleted
// keys, whose manifest holds several records (a flush and a compaction after its snapshot) and
// whose journal is empty; with `journal`, later writes are only in the journal.
void build(const std::string& db, bool journal) {
  opt::Options o;
  o.WriteBuffer = 32 << 10;
  char k[32];
  {
    auto [d, err] = OpenFile(db, &o);
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < 2000; i++) {
      std::snprintf(k, sizeof k, "key%05d", i);
      ASSERT_FALSE(d->Put(k, std::string(60, static_cast<char>('a' + i % 26))));
    }
    for (int i = 0; i < 2000; i += 2) {
      std::snprintf(k, sizeof k, "key%05d", i);
      ASSERT_FALSE(d->Put(k, "second" + std::to_string(i)));
    }
    for (int i = 0; i < 2000; i += 7) {
      std::snprintf(k, sizeof k, "key%05d", i);
      ASSERT_FALSE(d->Delete(k));
    }
    ASSERT_FALSE(d->Close());
  }
  {
    // The open writes a fresh manifest; the overwrites, the flush and the compaction of a part
    // add records to it, and leave the journal empty.
    auto [d, err] = OpenFile(db, &o);
    ASSERT_FALSE(err) << err.Text();
    for (int i = 500; i < 900; i += 5) {
      std::snprintf(k, sizeof k, "key%05d", i);
      ASSERT_FALSE(d->Put(k, "third" + std::to_string(i)));
    }
    ASSERT_FALSE(d->CompactRange(util::Range{"key00400", "key00950"}));
    // Newer versions of the first keys in tables of level 0 above the compacted ones, so that
    // losing one of them lets an older version surface; the compaction of a range past every
    // key only flushes the memory table.
    for (int i = 0; i < 1000; i++) {
      std::snprintf(k, sizeof k, "key%05d", i);
      ASSERT_FALSE(d->Put(k, "fifth" + std::to_string(i) + std::string(40, 'f')));
    }
    ASSERT_FALSE(d->CompactRange(util::Range{"zzz", std::nullopt}));
    ASSERT_FALSE(d->Close());
  }
  if (journal) {
    auto [d, err] = OpenFile(db, nullptr);
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < 1500; i += 3) {
      std::snprintf(k, sizeof k, "key%05d", i);
      ASSERT_FALSE(d->Put(k, "journal" + std::to_string(i) + std::string(200, 'j')));
    }
    ASSERT_FALSE(d->Close());
  }
}

// The table files a manifest lists now, in the order of its records.
std::string currentManifest(const std::string& db) {
  std::string c = readAll(db + "/CURRENT");
  if (!c.empty()) c.pop_back();
  return c;
}

// Rewrites the manifest with its record `index` replaced by bytes that do not decode (the
// chunks stay sound, so the records after it are read).
void spoilManifestRecord(const std::string& db, int index) {
  const std::string path = db + "/" + currentManifest(db);
  const std::string data = readAll(path);
  storage::StringReader in(data);
  class sink final : public storage::ByteWriter {
   public:
    Result<size_t> Write(std::string_view d) override {
      out += d;
      return {d.size(), Error()};
    }
    std::string out;
  } out;
  journal::Reader jr(&in, nullptr, true, true);
  journal::Writer jw(&out);
  for (int i = 0;; i++) {
    auto [rec, err] = jr.Next();
    if (err) break;
    std::string payload;
    ASSERT_FALSE(rec.ReadAll(&payload));
    ASSERT_FALSE(jw.WriteRecord(i == index ? std::string("\x7f\x7f\x7f") : payload));
  }
  ASSERT_FALSE(jw.Close());
  writeAll(path, out.out);
}

void flip(const std::string& path, uint64_t off) {
  std::string d = readAll(path);
  ASSERT_LT(off, d.size());
  d[off] = static_cast<char>(d[off] ^ 0x20);
  writeAll(path, d);
}
void zero(const std::string& path, uint64_t off, size_t n) {
  std::string d = readAll(path);
  ASSERT_LE(off + n, d.size());
  for (size_t i = 0; i < n; i++) d[off + i] = 0;
  writeAll(path, d);
}
void truncateTo(const std::string& path, uint64_t size) { fs::resize_file(path, size); }

// The database files (CURRENT, manifests, tables, journals) and their bytes.
std::map<std::string, std::string> dbFiles(const std::string& db) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(db)) {
    const std::string n = e.path().filename().string();
    if (!e.is_regular_file()) continue;
    if (n == "CURRENT" || storage::ParseFileName(n)) out[n] = readAll(e.path().string());
  }
  return out;
}

class RepairTest : public ::testing::Test {
 protected:
  std::string path(const std::string& n) const { return dir_.Join(n); }
  testutil::TempDir dir_;
};

// The model and the damage of one case, made on the database `db` (built without a journal
// unless the case asks for one).
struct Damage {
  std::string name;
  bool journal;  // build the database with its last writes only in the journal
  // Damages db and returns the records that an independent reading of its files still holds,
  // and in *file the file that the verify must name.
  std::function<KV(const std::string& db, std::string* file)> apply;
  bool verifyFails = true;  // false: the damage is a crash's torn end, a note
};

// Every record of every batch of the journal, read with the engine's journal reader and batch
// decoder, as internal keys (block -1).
std::vector<tableEntry> journalEntries(const std::string& data) {
  storage::StringReader in(data);
  journal::Reader jr(&in, nullptr, false, true);
  std::vector<tableEntry> out;
  for (;;) {
    auto [rec, err] = jr.Next();
    if (err) break;
    std::string payload;
    if (rec.ReadAll(&payload)) continue;
    Batch b;
    if (b.decode(0, payload)) continue;
    std::vector<tableEntry> recs;
    Error e = b.decodeRec([&](int i, kType kt, std::string_view k, std::string_view v) {
      std::string ik;
      appendIkey(&ik, k, b.seq + static_cast<uint64_t>(i), kt);
      recs.push_back({std::move(ik), std::string(v), -1});
      return Error();
    });
    if (!e) out.insert(out.end(), recs.begin(), recs.end());
  }
  return out;
}

// The model of a database: the newest version of each key over the entries of every table,
// read with the engine's table reader, less those that `drop` rules out, and of every journal.
KV tablesModel(const std::string& db,
               const std::function<bool(const std::string&, const tableEntry&)>& drop = {}) {
  std::vector<tableEntry> all;
  for (const std::string& t : names(db, ".ldb")) {
    for (tableEntry& e : tableEntries(readAll(db + "/" + t))) {
      if (!drop || !drop(t, e)) all.push_back(std::move(e));
    }
  }
  for (const std::string& j : names(db, ".log")) {
    for (tableEntry& e : journalEntries(readAll(db + "/" + j))) all.push_back(std::move(e));
  }
  return newestOf(all);
}

// Keys whose value the loss changes to an older one (present in both, different).
size_t surfaced(const KV& before, const KV& after) {
  size_t n = 0;
  for (const auto& [k, v] : after) n += before.count(k) && before.at(k) != v;
  return n;
}

// The newest table with at least three data blocks, preferring one whose loss lets an older
// version of one of its keys surface from another table (so that a repair that mixes up
// versions shows); the background compactions decide whether such a table is left.
std::string victimTable(const std::string& db) {
  const KV whole = tablesModel(db);
  std::vector<std::string> all = names(db, ".ldb");
  std::string fallback;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (blocksOf(tableEntries(readAll(db + "/" + *it))).size() < 3) continue;
    const std::string t = *it;
    if (fallback.empty()) fallback = t;
    KV without = tablesModel(db, [&](const std::string& tn, const tableEntry&) { return tn == t; });
    if (surfaced(whole, without) > 0) return t;
  }
  EXPECT_FALSE(fallback.empty()) << "no table of three blocks";
  return fallback;
}

// Copies the biggest table under the lowest number that no file uses (below the next file
// number); returns the copy's name.
std::string copyToUnusedNumber(const std::string& db) {
  std::set<uint64_t> used;
  for (const auto& e : fs::directory_iterator(db)) {
    if (auto fi = storage::ParseFileName(e.path().filename().string())) used.insert(fi->num);
  }
  uint64_t n = 1;
  while (used.count(n)) n++;
  const std::string name = storage::FileInfo{storage::FileType::kTable, n}.String();
  fs::copy_file(db + "/" + victimTable(db), db + "/" + name);
  return name;
}

// The damage that a block of a table suffers: the table loses the entries of that block only.
KV damageBlock(const std::string& db, std::string* file, bool zeroed) {
  const std::string t = victimTable(db);
  *file = t;
  const std::vector<tableEntry> entries = tableEntries(readAll(db + "/" + t));
  const std::vector<int64_t> blocks = blocksOf(entries);
  EXPECT_GE(blocks.size(), 3u);
  const int64_t victim = blocks[1];
  KV model = tablesModel(
      db, [&](const std::string& tn, const tableEntry& e) { return tn == t && e.block == victim; });
  if (zeroed) {
    zero(db + "/" + t, static_cast<uint64_t>(victim) + 8, 16);
  } else {
    flip(db + "/" + t, static_cast<uint64_t>(victim) + 20);
  }
  return model;
}

// The damage that a whole table suffers: all its entries are lost.
KV damageTable(const std::string& db, std::string* file,
               const std::function<void(const std::string&)>& hurt) {
  const std::string t = victimTable(db);
  *file = t;
  KV model = tablesModel(db, [&](const std::string& tn, const tableEntry&) { return tn == t; });
  hurt(db + "/" + t);
  return model;
}

// The model of a damaged journal: what the engine's own recovery reads from a copy.
KV journalModel(const std::string& db) {
  const std::string copy = db + ".model";
  fs::copy(db, copy, fs::copy_options::recursive);
  KV m = contents(copy);
  fs::remove_all(copy);
  return m;
}

std::string journalOf(const std::string& db) {
  std::vector<std::string> j = names(db, ".log");
  EXPECT_FALSE(j.empty());
  return j.empty() ? std::string() : j.back();
}

// A verify that names the wrong file, misses damage or calls a crash's torn end damage, a
// repair that loses a readable record, revives an older version or a deleted key, keeps a
// record that the damage destroyed, or deletes a file it replaced, fails its row.
TEST_F(RepairTest, DamageTable) {
  const std::vector<Damage> cases = {
      {"flipped byte in a data block", false,
       [](const std::string& db, std::string* f) { return damageBlock(db, f, false); }},
      {"zeroed bytes in a data block", false,
       [](const std::string& db, std::string* f) { return damageBlock(db, f, true); }},
      {"table truncated to half", false,
       [](const std::string& db, std::string* f) {
         return damageTable(db, f,
                            [](const std::string& p) { truncateTo(p, fs::file_size(p) / 2); });
       }},
      {"table footer zeroed", false,
       [](const std::string& db, std::string* f) {
         return damageTable(db, f,
                            [](const std::string& p) { zero(p, fs::file_size(p) - 48, 48); });
       }},
      {"table index damaged", false,
       [](const std::string& db, std::string* f) {
         return damageTable(db, f, [](const std::string& p) {
           // The index block ends just before the footer's 48 bytes and its 5-byte trailer.
           flip(p, fs::file_size(p) - 48 - 5 - 3);
         });
       }},
      {"missing table", false,
       [](const std::string& db, std::string* f) {
         return damageTable(db, f, [](const std::string& p) { fs::remove(p); });
       }},
      {"flipped byte in the journal", true,
       [](const std::string& db, std::string* f) {
         *f = journalOf(db);
         flip(db + "/" + *f, fs::file_size(db + "/" + *f) / 2);
         return journalModel(db);
       }},
      {"zeroed bytes in the journal", true,
       [](const std::string& db, std::string* f) {
         *f = journalOf(db);
         zero(db + "/" + *f, 100, 64);
         return journalModel(db);
       }},
      {"journal cut short inside its last record (a crash)", true,
       [](const std::string& db, std::string* f) {
         *f = journalOf(db);
         truncateTo(db + "/" + *f, fs::file_size(db + "/" + *f) - 100);
         return journalModel(db);
       },
       false},
      {"missing CURRENT", false,
       [](const std::string& db, std::string* f) {
         *f = "CURRENT";
         KV m = tablesModel(db);
         fs::remove(db + "/CURRENT");
         return m;
       }},
      {"CURRENT naming a missing manifest", false,
       [](const std::string& db, std::string* f) {
         *f = "CURRENT";
         KV m = tablesModel(db);
         writeAll(db + "/CURRENT", "MANIFEST-009999\n");
         return m;
       }},
      {"zeroed CURRENT", false,
       [](const std::string& db, std::string* f) {
         *f = "CURRENT";
         KV m = tablesModel(db);
         zero(db + "/CURRENT", 0, 4);
         return m;
       }},
      {"manifest damaged early", false,
       [](const std::string& db, std::string* f) {
         *f = currentManifest(db);
         KV m = tablesModel(db);
         flip(db + "/" + *f, 12);
         return m;
       }},
      {"manifest damaged late", false,
       [](const std::string& db, std::string* f) {
         *f = currentManifest(db);
         KV m = tablesModel(db);
         flip(db + "/" + *f, fs::file_size(db + "/" + *f) - 5);
         return m;
       }},
      {"manifest zeroed in the middle", false,
       [](const std::string& db, std::string* f) {
         *f = currentManifest(db);
         KV m = tablesModel(db);
         zero(db + "/" + *f, fs::file_size(db + "/" + *f) / 2, 16);
         return m;
       }},
      {"unlisted table after a dropped manifest record", false,
       [](const std::string& db, std::string* f) {
         // A table no version names, below the next file number, where a manifest record was
         // lost (its chunks are sound, its bytes do not decode): it may hold what only that
         // record named.
         KV m = tablesModel(db);
         *f = copyToUnusedNumber(db);
         spoilManifestRecord(db, 1);
         return m;
       }},
      {"unlisted table after a clean manifest", false,
       [](const std::string& db, std::string* f) {
         // A table no version names, below the next file number, as an unfinished compaction
         // leaves it: a leftover, noted.
         KV m = tablesModel(db);
         *f = copyToUnusedNumber(db);
         return m;
       },
       false},
      {"crash during create", false,
       [](const std::string& db, std::string* f) {
         // What a crash in the middle of the old create left: a lock, a log and an empty
         // manifest without CURRENT.
         fs::remove_all(db);
         fs::create_directories(db);
         writeAll(db + "/LOCK", "");
         writeAll(db + "/LOG", "");
         writeAll(db + "/MANIFEST-000001", "");
         *f = "CURRENT";
         return KV{};
       }},
  };
  int i = 0;
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = path("db" + std::to_string(i++));
    build(db, c.journal);
    std::string file;
    const KV model = c.apply(db, &file);
    EXPECT_GE(model.size(), c.name == "crash during create" ? 0u : 100u);
    const std::map<std::string, std::string> before = dbFiles(db);

    // The verify names the damaged file and changes nothing.
    VerifyResult v = Verify(*storage::SystemFs(), db);
    std::string report;
    for (const Finding& p : v.problems) report += p.Text() + "\n";
    for (const Finding& n : v.notes) report += "note: " + n.Text() + "\n";
    EXPECT_EQ(!v.Ok(), c.verifyFails) << report;
    bool named = false;
    for (const Finding& p : c.verifyFails ? v.problems : v.notes) {
      named = named || p.file == file;
    }
    EXPECT_TRUE(named) << "wanted " << file << " in\n" << report;
    EXPECT_EQ(dbFiles(db), before);
    std::printf("[%s] verify: %s", c.name.c_str(), report.c_str());

    // The repair recovers exactly the model and keeps every file it replaced.
    auto [r, err] = Repair(storage::SystemFs(), db);
    ASSERT_FALSE(err) << err.Text();
    // The repaired database verifies before any open (only its kept files are noted).
    VerifyResult after = Verify(*storage::SystemFs(), db);
    EXPECT_TRUE(after.Ok()) << (after.problems.empty() ? "" : after.problems[0].Text());
    bool opened = false;
    const KV got = contents(db, &opened);
    EXPECT_TRUE(opened);
    EXPECT_EQ(got.size(), model.size());
    EXPECT_TRUE(got == model);
    std::printf("[%s] repair: %zu of %zu records of the model, %llu blocks and %llu tables lost\n",
                c.name.c_str(), got.size(), model.size(),
                static_cast<unsigned long long>(r.badBlocks),
                static_cast<unsigned long long>(r.badTables));
    for (const auto& [name, bytes] : before) {
      const std::string kept = db + "/" + kLostDir + "/" + name;
      EXPECT_TRUE(fs::exists(kept)) << name;
      if (fs::exists(kept)) {
        EXPECT_TRUE(readAll(kept) == bytes) << name;
      }
    }
    // It repairs to itself.
    auto [r2, err2] = Repair(storage::SystemFs(), db);
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_TRUE(contents(db) == model);
  }
}

// The records of the database in "/db" of a memory file system, and whether it opened.
KV memContents(const std::shared_ptr<testutil::MemFs>& mfs, bool* ok) {
  KV m;
  *ok = false;
  auto [st, serr] = storage::OpenFs("/db", mfs);
  if (serr) return m;
  {
    auto [d, err] = Open(st.get(), nullptr);
    if (!err) {
      iterator::IteratorPtr it = d->NewIterator(nullptr, nullptr);
      for (bool more = it->First(); more; more = it->Next()) {
        m[std::string(it->Key())] = std::string(it->Value());
      }
      *ok = !it->GetError();
      it->Release();
      (void)d->Close();
    }
  }
  (void)st->Close();
  return m;
}

// A repair whose steps, cut short by a power cut at any point, leave neither the old nor the
// repaired database, or lose a file it replaced, fails here: every durable state that the
// repair passes through is restored and checked.
TEST_F(RepairTest, PowerCutAtEveryStep) {
  // With the default budget, and with one so small that the repair merges temporary runs.
  for (const size_t budget : {RepairOptions{}.MemoryBudget, size_t{12} << 10}) {
    SCOPED_TRACE(budget);
    auto mfs = std::make_shared<testutil::MemFs>();
    mfs->SetSortedListing(true);
    {
      opt::Options o;
      o.WriteBuffer = 16 << 10;
      auto [st, serr] = storage::OpenFs("/db", mfs);
      ASSERT_FALSE(serr);
      auto [d, err] = Open(st.get(), &o);
      ASSERT_FALSE(err) << err.Text();
      for (int i = 0; i < 600; i++) {
        ASSERT_FALSE(
            d->Put("key" + std::to_string(i), std::string(50, static_cast<char>('a' + i % 26))));
      }
      ASSERT_FALSE(d->Close());
      ASSERT_FALSE(st->Close());
    }
    // A damaged table, so that the old database reads with an error.
    std::string victim;
    for (const auto& [p, c] : mfs->Files()) {
      if (p.size() > 4 && p.substr(p.size() - 4) == ".ldb") victim = p;
    }
    ASSERT_FALSE(victim.empty());
    std::string bytes = mfs->Contents(victim);
    bytes[30] = static_cast<char>(bytes[30] ^ 1);
    mfs->Put(victim, bytes);
    const std::map<std::string, std::string> old = mfs->DurableFiles();
    const std::string oldCurrent = old.at("/db/CURRENT");

    mfs->SetRecording(true);
    auto [r, err] = Repair(mfs, "/db", RepairOptions{.MemoryBudget = budget});
    mfs->SetRecording(false);
    ASSERT_FALSE(err) << err.Text();
    const std::vector<testutil::MemFs::Snapshot> snaps = mfs->Snapshots();
    bool ok = false;
    const KV repaired = memContents(mfs, &ok);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(repaired.empty());

    int sawOld = 0, sawNew = 0;
    for (const auto& snap : snaps) {
      SCOPED_TRACE(snap.op);
      mfs->Restore(snap.durable);
      const std::map<std::string, std::string> now = mfs->Files();
      // Every old file is still there, under its name or in lost.
      for (const auto& [p, c] : old) {
        if (p.find("/LOG") != std::string::npos || p.find("/LOCK") != std::string::npos) continue;
        const std::string name = p.substr(p.rfind('/') + 1);
        const bool here = now.count(p) && now.at(p) == c;
        const bool kept = now.count("/db/lost/" + name) && now.at("/db/lost/" + name) == c;
        EXPECT_TRUE(here || kept) << p;
      }
      ASSERT_TRUE(now.count("/db/CURRENT"));
      if (now.at("/db/CURRENT") == oldCurrent) {
        // The old database: every file its manifest names is where it was.
        sawOld++;
        for (const auto& [p, c] : old) {
          if (p.find("/lost/") == std::string::npos && storage::ParseFileName(p.substr(4))) {
            EXPECT_TRUE(now.count(p)) << p;
          }
        }
      } else {
        sawNew++;
        bool opened = false;
        EXPECT_TRUE(memContents(mfs, &opened) == repaired);
        EXPECT_TRUE(opened);
      }
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
    EXPECT_EQ(r.runsSpilled > 0, budget < RepairOptions{}.MemoryBudget);
    std::printf("power cuts (budget %zu): %zu states, %d old, %d repaired\n", budget, snaps.size(),
                sawOld, sawNew);
  }
}

// A repair that takes an old entry from lost/ and so revives a key deleted since (whose
// deletion a compaction has dropped), or that ignores a newer record kept only in lost/, fails
// here.
TEST_F(RepairTest, LostGivesOnlyNewerEntries) {
  const std::string db = path("db");
  auto putAll = [&](const std::vector<std::pair<std::string, std::optional<std::string>>>& w) {
    auto [d, err] = OpenFile(db, nullptr);
    ASSERT_FALSE(err) << err.Text();
    for (const auto& [k, v] : w) ASSERT_FALSE(v ? d->Put(k, *v) : d->Delete(k));
    ASSERT_FALSE(d->CompactRange(util::Range{}));
    ASSERT_FALSE(d->Close());
  };
  putAll({{"k", "old"}, {"x", "1"}});
  // An earlier repair kept the table that holds k.
  fs::create_directories(db + "/" + kLostDir);
  for (const std::string& t : names(db, ".ldb")) {
    fs::copy_file(db + "/" + t, db + "/" + kLostDir + "/" + t);
  }
  putAll({{"k", std::nullopt}, {"y", "2"}});
  // A newer record lives only in a journal kept in lost/.
  {
    auto [d, err] = OpenFile(db, nullptr);
    ASSERT_FALSE(err);
    ASSERT_FALSE(d->Put("z", "late"));
    ASSERT_FALSE(d->Close());
  }
  const std::string j = journalOf(db);
  fs::rename(db + "/" + j, db + "/" + kLostDir + "/" + j);

  auto [r, err] = Repair(storage::SystemFs(), db);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.lostEntries, 1u);
  EXPECT_TRUE((contents(db) == KV{{"x", "1"}, {"y", "2"}, {"z", "late"}}));
}

// A repair that changes a sound database's records, or a second repair that changes the first
// one's, fails here.
TEST_F(RepairTest, HealthyDatabaseKeepsItsRecords) {
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal);
    const std::string db = path(journal ? "j" : "t");
    build(db, journal);
    const KV want = contents(db);
    ASSERT_TRUE(Verify(*storage::SystemFs(), db).Ok());
    auto [r, err] = Repair(storage::SystemFs(), db);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(r.found.empty()) << r.found[0].Text();
    EXPECT_TRUE(contents(db) == want);
    auto [r2, err2] = Repair(storage::SystemFs(), db);
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_TRUE(contents(db) == want);
    // The second repair takes nothing from lost: everything there is older than its input.
    EXPECT_EQ(r2.lostEntries, 0u);
  }
}

// A repair whose memory-bounded path (sorted runs in temporary tables, merged at the end)
// lets an older version in one run win over a newer one in another, loses entries at a run's
// edge, takes other entries from lost/ than the in-memory path, or leaves its temporary tables
// behind fails here; as does a repeated repair that reads the temporaries a failed (or cut
// short) one left and so changes the records.
TEST_F(RepairTest, TinyMemoryBudgetGivesTheSameRecords) {
  struct budgetCase {
    std::string name;
    std::function<void(const std::string& db)> prepare;
    bool fromLost;  // the repair takes entries from lost/
  };
  const std::vector<budgetCase> cases = {
      {"healthy, with a journal", [](const std::string&) {}, false},
      {"damaged data block",
       [](const std::string& db) {
         std::string file;
         (void)damageBlock(db, &file, /*zeroed=*/false);
       },
       false},
      {"deletions in the journal over older versions in the tables",
       [](const std::string& db) {
         // More deletions than one run holds, so that runs of deletions hide older versions
         // kept in other runs.
         auto [d, err] = OpenFile(db, nullptr);
         ASSERT_FALSE(err) << err.Text();
         char k[32];
         for (int i = 1; i < 2000; i += 2) {
           std::snprintf(k, sizeof k, "key%05d", i);
           ASSERT_FALSE(d->Delete(k));
         }
         ASSERT_FALSE(d->Close());
       },
       false},
      {"lost holds older and newer entries",
       [](const std::string& db) {
         // Older copies of every table (which must not come back), and a journal of newer
         // records only there.
         fs::create_directories(db + "/" + kLostDir);
         for (const std::string& t : names(db, ".ldb")) {
           fs::copy_file(db + "/" + t, db + "/" + kLostDir + "/" + t);
         }
         auto [d, err] = OpenFile(db, nullptr);
         ASSERT_FALSE(err) << err.Text();
         for (int i = 0; i < 300; i += 2) {
           ASSERT_FALSE(d->Put("key0" + std::to_string(1000 + i), "late" + std::to_string(i)));
         }
         ASSERT_FALSE(d->Delete("key01004"));
         ASSERT_FALSE(d->Close());
         const std::string j = journalOf(db);
         fs::rename(db + "/" + j, db + "/" + kLostDir + "/" + j);
       },
       true},
  };
  // A tiny budget, and a merge width that makes the runs merge several times on the way.
  const RepairOptions tiny{.MemoryBudget = 8 << 10, .MergeWidth = 4};
  int i = 0;
  for (const budgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = path("budget" + std::to_string(i++));
    const std::string a = base + "-default", b = base + "-tiny";
    build(a, /*journal=*/true);
    c.prepare(a);
    fs::copy(a, b, fs::copy_options::recursive);
    std::map<std::string, std::string> image;  // the damaged database, for the memory fs
    for (const auto& e : fs::recursive_directory_iterator(a)) {
      if (e.is_regular_file()) {
        image["/db/" + fs::relative(e.path(), a).generic_string()] = readAll(e.path().string());
      }
    }

    auto [ra, erra] = Repair(storage::SystemFs(), a);
    ASSERT_FALSE(erra) << erra.Text();
    EXPECT_EQ(ra.runsSpilled, 0u);
    auto [rb, errb] = Repair(storage::SystemFs(), b, tiny);
    ASSERT_FALSE(errb) << errb.Text();
    EXPECT_GT(rb.runsSpilled, 10u);
    EXPECT_GT(rb.runMerges, 2u);
    std::printf("[%s] %llu runs, %llu merges of runs\n", c.name.c_str(),
                static_cast<unsigned long long>(rb.runsSpilled),
                static_cast<unsigned long long>(rb.runMerges));
    const KV want = contents(a);
    ASSERT_GT(want.size(), 500u);
    EXPECT_TRUE(contents(b) == want);
    EXPECT_EQ(rb.records, ra.records);
    EXPECT_EQ(rb.lostEntries, ra.lostEntries);
    EXPECT_EQ(ra.lostEntries > 0, c.fromLost);
    EXPECT_TRUE(Verify(*storage::SystemFs(), b).Ok());
    EXPECT_TRUE(names(b, ".tmp").empty());
    EXPECT_TRUE(names(b + "/" + kLostDir, ".tmp").empty());

    // A repair that fails after its runs are written, and cannot remove them (as a crash
    // leaves them), then a repeated one: the same records, and no temporary table left.
    auto mfs = std::make_shared<testutil::MemFs>();
    for (const auto& [p, bytes] : image) mfs->Put(p, bytes);
    mfs->FailNth(testutil::Op::kCreate, 1, ".ldb");
    mfs->FailNth(testutil::Op::kRemove, 1, ".tmp", /*sticky=*/true);
    auto [rf, errf] = Repair(mfs, "/db", tiny);
    ASSERT_TRUE(errf);
    mfs->ClearFaults();
    size_t left = 0;
    for (const auto& [p, bytes] : mfs->Files()) left += p.ends_with(".tmp") ? 1 : 0;
    EXPECT_GE(left, 4u);
    auto [rr, errr] = Repair(mfs, "/db", tiny);
    ASSERT_FALSE(errr) << errr.Text();
    EXPECT_EQ(rr.lostEntries, ra.lostEntries);
    bool ok = false;
    EXPECT_TRUE(memContents(mfs, &ok) == want);
    EXPECT_TRUE(ok);
    for (const auto& [p, bytes] : mfs->Files()) EXPECT_FALSE(p.ends_with(".tmp")) << p;
  }
}

// A repair that creates files in a directory without a database, or works under another
// opener's lock, fails here.
TEST_F(RepairTest, NoDatabaseAndHeldLock) {
  const std::string empty = path("empty");
  fs::create_directories(empty);
  auto [r, err] = Repair(storage::SystemFs(), empty);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no database files in " + empty);
  EXPECT_TRUE(fs::is_empty(empty));

  const std::string db = path("db");
  build(db, true);
  auto [d, oerr] = OpenFile(db, nullptr);
  ASSERT_FALSE(oerr);
  const std::map<std::string, std::string> before = dbFiles(db);
  auto [r2, err2] = Repair(storage::SystemFs(), db);
  EXPECT_TRUE(err2);
  EXPECT_EQ(dbFiles(db), before);
  EXPECT_FALSE(fs::exists(db + "/" + kLostDir));
  ASSERT_FALSE(d->Close());
}

// A progress report that counts a file twice or not at all, goes backwards (a repair's spill
// reported only the files done while a file was half read), or comes once per file instead of
// per block fails here: the reports rise, come more often than there are files, and end at the
// bytes and records that the verify and the repair read.
TEST_F(RepairTest, ProgressReportsTheBytesAndRecordsRead) {
  struct report {
    uint64_t bytes, records;
  };
  const auto rising = [](const std::vector<report>& rs) {
    for (size_t i = 1; i < rs.size(); i++) {
      if (rs[i].bytes < rs[i - 1].bytes || rs[i].records < rs[i - 1].records) return false;
    }
    return true;
  };
  for (bool journal : {false, true}) {
    for (size_t budget : {size_t{32} << 20, size_t{4} << 10}) {
      SCOPED_TRACE(std::to_string(journal) + " " + std::to_string(budget));
      const std::string db = path("db" + std::to_string(journal) + std::to_string(budget));
      build(db, journal);
      // What both read of this database: CURRENT, the manifest it names, the tables and the
      // journals (a freshly opened database has no leftovers).
      uint64_t files = 0, total = 0;
      const std::string current = readAll(db + "/CURRENT");
      for (const auto& e : fs::directory_iterator(db)) {
        const std::string n = e.path().filename().string();
        if (n == "CURRENT" || n + "\n" == current || n.ends_with(".ldb") || n.ends_with(".log")) {
          files++;
          total += e.file_size();
        }
      }

      std::vector<report> seen;
      VerifyOptions vo;
      vo.Progress = [&](uint64_t b, uint64_t r) { seen.push_back({b, r}); };
      const VerifyResult v = Verify(*storage::SystemFs(), db, vo);
      ASSERT_TRUE(v.Ok());
      ASSERT_GT(seen.size(), files);
      EXPECT_TRUE(rising(seen));
      EXPECT_EQ(seen.back().bytes, total);
      EXPECT_EQ(seen.back().bytes, v.bytes);
      EXPECT_EQ(seen.back().records, v.records);

      seen.clear();
      RepairOptions ro;
      ro.MemoryBudget = budget;
      ro.Progress = vo.Progress;
      auto [r, err] = Repair(storage::SystemFs(), db, ro);
      ASSERT_FALSE(err) << err.Text();
      ASSERT_GT(seen.size(), files);
      EXPECT_TRUE(rising(seen));
      EXPECT_EQ(seen.back().bytes, total);
      EXPECT_EQ(seen.back().records, r.entries);
      if (budget < 1024 * 1024) {
        EXPECT_GT(r.runsSpilled, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace leveldb::repair
