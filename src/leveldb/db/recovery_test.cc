// Tests of recovery: journal selection and replay, damaged journals and manifests, missing and
// orphan tables, crash windows of the open itself, and processes killed while writing.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/db/db_testutil.h"
#include "leveldb/storage/io.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_record.h"
#include "testutil/temp_dir.h"

namespace leveldb {
namespace {

using dbtest::KV;
using dbtest::memDatabase;

// ---- Building directories with our own encoders ----

std::string journalImage(const std::vector<std::string>& records) {
  storage::StringWriter w;
  journal::Writer jw(&w);
  for (const std::string& r : records) EXPECT_FALSE(jw.WriteRecord(r));
  EXPECT_FALSE(jw.Flush());
  return w.str();
}

// One encoded batch at seq: "k=v" puts, "-k" deletions.
std::string batchRec(uint64_t seq, const std::vector<std::string>& ops) {
  Batch b;
  for (const std::string& op : ops) {
    if (op[0] == '-') {
      (void)b.Delete(op.substr(1));
    } else {
      size_t eq = op.find('=');
      (void)b.Put(op.substr(0, eq), op.substr(eq + 1));
    }
  }
  b.seq = seq;
  return std::string(b.encode());
}

void putUvarint(std::string* dst, uint64_t v) {
  while (v >= 0x80) {
    dst->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  dst->push_back(static_cast<char>(v));
}

// A manifest record with the database-wide numbers (and, when not zero, a previous journal
// number, which our writer never emits).
std::string manifestRec(uint64_t journalNum, uint64_t nextFile, uint64_t seq,
                        uint64_t prevJournal = 0) {
  sessionRecord r(7);
  r.setComparer("leveldb.BytewiseComparator");
  r.setJournalNum(journalNum);
  r.setNextFileNum(nextFile);
  r.setSeqNum(seq);
  std::string out;
  r.encodeTo(&out);
  if (prevJournal) {
    putUvarint(&out, tagPrevJournalNum);
    putUvarint(&out, prevJournal);
  }
  return out;
}

void writeManifest(testutil::MemFs& fs, uint64_t num, const std::vector<std::string>& records) {
  fs.Put(util::Sprintf("/db/MANIFEST-%06llu", static_cast<unsigned long long>(num)),
         journalImage(records));
  fs.Put("/db/CURRENT", util::Sprintf("MANIFEST-%06llu\n", static_cast<unsigned long long>(num)));
}

std::string journalName(uint64_t n) {
  return util::Sprintf("/db/%06llu.log", static_cast<unsigned long long>(n));
}

// The journal numbers replayed by the last open, in order, from the info log.
std::vector<uint64_t> replayed(const std::string& log) {
  std::vector<uint64_t> out;
  const std::string tag = "journal@recovery recovering @";
  for (size_t p = log.find(tag); p != std::string::npos; p = log.find(tag, p + 1)) {
    out.push_back(std::stoull(log.substr(p + tag.size())));
  }
  return out;
}

// ---- Tests ----

// Journal batches below the manifest's sequence number are data, not corruption: a browser
// database has tables up to 110, a journal with 111..119 and a manifest saying 113 (or 119).
// Every batch must be replayed and no later write may reuse a number.
TEST(DBRecovery, BatchesBelowManifestSequence) {
  for (uint64_t manifestSeq : {113u, 119u}) {
    SCOPED_TRACE("manifest seq " + std::to_string(manifestSeq));
    memDatabase m;
    writeManifest(*m.fs, 1, {manifestRec(5, 6, manifestSeq)});
    m.fs->Put(journalName(5), journalImage({
                                  batchRec(111, {"a=1", "b=1", "c=1"}),
                                  batchRec(114, {"d=1", "-a", "e=1"}),
                                  batchRec(117, {"f=1", "b=2", "g=1"}),
                              }));
    ASSERT_FALSE(m.open());
    EXPECT_EQ(dbtest::scan(m.db.get()),
              (KV{{"b", "2"}, {"c", "1"}, {"d", "1"}, {"e", "1"}, {"f", "1"}, {"g", "1"}}));
    EXPECT_GE(dbTestPeer::core(m.db)->getSeq(), 119u);
    ASSERT_FALSE(m.db->Put("h", "1"));
    dbtest::expectUniqueSeqs(m.db.get());
    ASSERT_FALSE(m.close());
    ASSERT_FALSE(m.open());
    EXPECT_EQ(dbtest::scan(m.db.get()).size(), 7u);
  }
}

// A manifest with journal number 0 and next file number 2 beside a journal 000003.log: the
// data is found and no new file takes a number at or below 3.
TEST(DBRecovery, JournalAboveNextFileNumber) {
  memDatabase m;
  writeManifest(*m.fs, 1, {manifestRec(0, 2, 0)});
  m.fs->Put(journalName(3), journalImage({batchRec(1, {"k=v", "x=y"}), batchRec(3, {"-x"})}));
  ASSERT_FALSE(m.open());
  EXPECT_EQ(dbtest::scan(m.db.get()), (KV{{"k", "v"}}));
  EXPECT_GT(dbTestPeer::core(m.db)->sess()->nextFileNum(), 4u);
  std::set<std::string> names;
  for (const std::string& n : m.names()) names.insert(n);
  EXPECT_EQ(names.count("000003.log"), 0u) << "the replayed journal is removed";
  for (const std::string& n : names) {
    auto fi = storage::ParseFileName(n);
    if (fi) {
      EXPECT_GT(fi->num, 3u) << n;
    }
  }
}

// Journal selection: which journals an open replays, for the files present, the manifest's
// journal number and its previous journal number. Journals older than the journal number are
// in tables already and must not come back (they could revive deleted keys).
TEST(DBRecovery, JournalSelection) {
  struct Case {
    std::vector<uint64_t> files;
    uint64_t journalNum, prevNum;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {{3, 5}, 5, 3, {3, 5}}, {{3, 5}, 5, 0, {5}}, {{3, 5, 7}, 4, 0, {5, 7}},
      {{3}, 5, 0, {}},        {{3}, 5, 3, {3}},    {{2, 3, 6}, 6, 3, {3, 6}},
      {{}, 5, 0, {}},         {{2, 4}, 9, 2, {2}}, {{7}, 7, 0, {7}},
  };
  for (const Case& c : cases) {
    std::string files;
    for (uint64_t f : c.files) files += std::to_string(f) + " ";
    SCOPED_TRACE(util::Sprintf("files %s journal %llu prev %llu", files.c_str(),
                               static_cast<unsigned long long>(c.journalNum),
                               static_cast<unsigned long long>(c.prevNum)));
    memDatabase m;
    writeManifest(*m.fs, 1, {manifestRec(c.journalNum, 10, 0, c.prevNum)});
    for (uint64_t f : c.files) {
      m.fs->Put(journalName(f),
                journalImage({batchRec(
                    f * 10, {util::Sprintf("j%llu=1", static_cast<unsigned long long>(f))})}));
    }
    ASSERT_FALSE(m.open());
    EXPECT_EQ(replayed(m.infoLog()), c.want);
    KV want;
    for (uint64_t f : c.want)
      want[util::Sprintf("j%llu", static_cast<unsigned long long>(f))] = "1";
    EXPECT_EQ(dbtest::scan(m.db.get()), want);
  }
}

// A damaged batch is checked whole before any of it is inserted: with strictness off it is
// skipped entirely (logged), the rest is replayed; with journal strictness on the open fails.
TEST(DBRecovery, DamagedBatch) {
  std::string bad = batchRec(4, {"x=1", "y=1"});
  bad[8] = 3;  // claims three records, holds two
  std::string journal =
      journalImage({batchRec(1, {"a=1", "b=1", "c=1"}), bad, batchRec(7, {"z=1"})});
  {
    memDatabase m;
    writeManifest(*m.fs, 1, {manifestRec(2, 3, 0)});
    m.fs->Put(journalName(2), journal);
    ASSERT_FALSE(m.open());
    EXPECT_EQ(dbtest::scan(m.db.get()), (KV{{"a", "1"}, {"b", "1"}, {"c", "1"}, {"z", "1"}}));
    EXPECT_EQ(dbtest::countLines(m.infoLog(), "(skipped)"), 1);
    EXPECT_EQ(dbtest::countLines(m.infoLog(), "journal error: "), 1);
  }
  {
    memDatabase m;
    m.o.Strict = opt::DefaultStrict | opt::StrictJournal;
    writeManifest(*m.fs, 1, {manifestRec(2, 3, 0)});
    m.fs->Put(journalName(2), journal);
    Error err = m.open();
    EXPECT_TRUE(errors::IsCorrupted(err)) << err.Text();
    EXPECT_NE(err.Text().find("000002.log"), std::string::npos) << err.Text();
  }
}

// Stored sequence numbers at or above the largest one stop the process: a journal batch that
// ends at kMaxSequence opens and the next write aborts in the memory table, a batch past it is
// skipped as if damaged, and a manifest above it makes every read abort. Each must open with
// a refused write or fail the open with a corruption naming the file and where.
TEST(DBRecovery, SequenceNumbersAtTheLimit) {
  struct Case {
    const char* name;
    uint64_t manifestSeq;
    uint64_t batchSeq;       // 0: no journal batch
    const char* openError;   // null: opens
    const char* errorWhere;  // in the open error's text
  } cases[] = {
      {"batch ends at the largest", 5, kMaxSequence - 1, nullptr, nullptr},
      {"batch runs past the largest", 5, kMaxSequence, "runs past the largest", "000002.log"},
      {"batch starts past the largest", 5, kMaxSequence + 1, "runs past the largest",
       "at offset 29"},
      {"manifest at the largest", kMaxSequence, 0, nullptr, nullptr},
      {"manifest past the largest", kMaxSequence + 1, 0, "is above the largest", "MANIFEST-000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memDatabase m;
    writeManifest(*m.fs, 1, {manifestRec(2, 3, 5), manifestRec(2, 3, c.manifestSeq)});
    std::vector<std::string> batches = {batchRec(1, {"a=1", "b=1"})};
    if (c.batchSeq) batches.push_back(batchRec(c.batchSeq, {"x=1", "y=1"}));
    m.fs->Put(journalName(2), journalImage(batches));
    Error err = m.open();
    if (c.openError) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(errors::IsCorrupted(err)) << err.Text();
      EXPECT_NE(err.Text().find(c.openError), std::string::npos) << err.Text();
      EXPECT_NE(err.Text().find(c.errorWhere), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    KV want{{"a", "1"}, {"b", "1"}};
    if (c.batchSeq) want.insert({{"x", "1"}, {"y", "1"}});
    EXPECT_EQ(dbtest::scan(m.db.get()), want);
    EXPECT_EQ(m.db->Get("a").value, "1");
    EXPECT_EQ(dbTestPeer::core(m.db)->getSeq(), kMaxSequence);
    EXPECT_EQ(m.db->Put("c", "1"), ErrSeqExhausted());
    EXPECT_EQ(m.db->Get("c").err, errors::ErrNotFound());
    ASSERT_FALSE(m.close());
    ASSERT_FALSE(m.open());
    EXPECT_EQ(dbtest::scan(m.db.get()), want);
  }
}

// A damaged journal was lost for good by the next open: it wrote the rest into a table and
// deleted the journal. Where the replay dropped anything, the journal must move, with its exact
// bytes and durably, into lost/, with a warning for the command and a line in the info log; a
// record cut short at the end (a crash) is the journal's end and moves nothing.
TEST(DBRecovery, DamagedJournalMovesToLost) {
  // 300 batches of about 230 bytes: three blocks.
  std::vector<std::string> recs;
  for (int i = 0; i < 300; i++) {
    recs.push_back(batchRec(static_cast<uint64_t>(i + 1),
                            {util::Sprintf("k%03d=", i) + std::string(200, 'a' + i % 26)}));
  }
  const std::string clean = journalImage(recs);
  std::vector<size_t> starts;
  {
    storage::StringReader r(clean);
    journal::Reader jr(&r, nullptr, false, true);
    for (;;) {
      auto [rec, err] = jr.Next();
      if (err) break;
      starts.push_back(jr.RecordOffset());
      std::string b;
      ASSERT_FALSE(rec.ReadAll(&b));
    }
  }
  ASSERT_EQ(starts.size(), recs.size());
  // A record wholly inside block 0, well before its end.
  const size_t victim = 60;
  ASSERT_LT(starts[victim + 1], journal::kBlockSize);
  std::string badBatch = recs[victim];
  badBatch[8] = 3;  // claims three records, holds one: its chunk is intact

  struct Case {
    const char* name;
    std::string journal;
    std::string warning;  // "" when nothing may move
  };
  std::string flipped = clean;
  flipped[starts[victim] + 30] ^= 0x40;
  std::vector<std::string> withBad = recs;
  withBad[victim] = badBatch;
  // The reader drops the rest of block 0 and then the piece of the record that ran into
  // block 1: up to the first record that starts there.
  const size_t resync = *std::lower_bound(starts.begin(), starts.end(), journal::kBlockSize);
  const Case cases[] = {
      {"flipped byte mid-journal", flipped,
       util::Sprintf("journal 000002.log: %zu bytes at offset %zu damaged and skipped; kept as "
                     "lost/000002.log",
                     resync - starts[victim], starts[victim])},
      {"batch that does not decode", journalImage(withBad),
       util::Sprintf("journal 000002.log: %zu bytes at offset %zu damaged and skipped; kept as "
                     "lost/000002.log",
                     badBatch.size(), starts[victim])},
      {"cut inside the last record", clean.substr(0, clean.size() - 100), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memDatabase m;
    writeManifest(*m.fs, 1, {manifestRec(2, 3, 0)});
    m.fs->Put(journalName(2), c.journal);
    ASSERT_FALSE(m.open());
    if (c.warning.empty()) {
      EXPECT_TRUE(m.db->RecoveryWarnings().empty());
      EXPECT_EQ(dbtest::scan(m.db.get()).size(), recs.size() - 1);
      EXPECT_TRUE(m.fs->Files().count("/db/lost/000002.log") == 0);
      EXPECT_FALSE(m.fs->Exists(journalName(2)));
      continue;
    }
    EXPECT_EQ(m.db->RecoveryWarnings(), std::vector<std::string>{c.warning});
    EXPECT_EQ(dbtest::countLines(m.infoLog(), "journal@recovery damaged @2: "), 1) << m.infoLog();
    KV got = dbtest::scan(m.db.get());
    EXPECT_LT(got.size(), recs.size());
    EXPECT_GT(got.size(), recs.size() - 150);
    EXPECT_EQ(got.count(util::Sprintf("k%03d", static_cast<int>(victim))), 0u);
    EXPECT_FALSE(m.fs->Exists(journalName(2)));
    // Kept with its exact bytes, and durably: a power cut now leaves it there.
    auto durable = m.fs->DurableFiles();
    EXPECT_EQ(durable.count(journalName(2)), 0u);
    ASSERT_EQ(durable.count("/db/lost/000002.log"), 1u);
    EXPECT_EQ(durable["/db/lost/000002.log"], c.journal);
    // The next open has nothing more to say.
    ASSERT_FALSE(m.close());
    ASSERT_FALSE(m.open());
    EXPECT_TRUE(m.db->RecoveryWarnings().empty());
    EXPECT_EQ(dbtest::scan(m.db.get()), got);
    EXPECT_EQ(m.fs->Contents("/db/lost/000002.log"), c.journal);
  }
}

// Makes a database with data in tables (and some in the journal); returns its records.
KV populate(memDatabase& m, int n = 400) {
  m.o.WriteBuffer = 16 << 10;
  EXPECT_FALSE(m.open());
  KV model;
  for (int i = 0; i < n; i++) {
    std::string k = util::Sprintf("k%04d", (i * 37) % 300),
                v = util::Sprintf("v%d", i) + std::string(100, 'p');
    EXPECT_FALSE(m.db->Put(k, v));
    model[k] = v;
  }
  EXPECT_FALSE(dbtest::flushFrozen(m.db.get()));
  return model;
}

// A table named in the manifest but missing: the open fails naming it in the log, and the
// directory is left as it was (apart from the lock and the info log).
TEST(DBRecovery, MissingTable) {
  memDatabase m;
  populate(m);
  ASSERT_FALSE(m.close());
  std::vector<std::string> tables = m.namesWithSuffix(".ldb");
  ASSERT_FALSE(tables.empty());
  m.fs->Remove("/db/" + tables[0]).ok();
  auto before = m.fs->Files();
  Error err = m.open();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::IsCorrupted(err)) << err.Text();
  uint64_t num = storage::ParseFileName(tables[0])->num;
  EXPECT_EQ(dbtest::countLines(m.infoLog(), util::Sprintf("db@janitor table missing @%llu",
                                                          static_cast<unsigned long long>(num))),
            1);
  auto after = m.fs->Files();
  for (auto* mp : {&before, &after}) {
    for (const char* n : {"/db/LOG", "/db/LOG.old", "/db/LOCK"}) mp->erase(n);
  }
  EXPECT_EQ(before, after);
}

// Damage in the middle of the manifest (a bad checksum, or a record torn across a block
// boundary) with valid records after it: the table that the lost record named must still be
// on disk afterwards, whatever the open returns, strict or not.
TEST(DBRecovery, DamagedManifestKeepsTables) {
  for (int mode = 0; mode < 4; mode++) {
    bool strict = mode & 1, torn = mode & 2;
    SCOPED_TRACE(util::Sprintf("strict %d torn %d", strict, torn));
    memDatabase m;
    KV model = populate(m);
    ASSERT_FALSE(m.close());
    // Rewrite the manifest by hand: the state without one table, then a record adding it
    // (damaged), then a valid record. The numbers come from the real state.
    std::vector<std::string> tables = m.namesWithSuffix(".ldb");
    ASSERT_GE(tables.size(), 2u);
    uint64_t victim = storage::ParseFileName(tables.back())->num;
    ASSERT_FALSE(m.open());
    version* v = dbTestPeer::core(m.db)->sess()->version();
    sessionRecord full(7), add(7);
    full.setComparer("leveldb.BytewiseComparator");
    full.setJournalNum(dbTestPeer::core(m.db)->sess()->journalNum());
    full.setNextFileNum(dbTestPeer::core(m.db)->sess()->nextFileNum() + 10);
    full.setSeqNum(dbTestPeer::core(m.db)->sess()->seqNum());
    bool found = false;
    for (int l = 0; l < 7; l++) {
      for (const tFilePtr& t : v->tables[l]) {
        if (t->num() == victim) {
          add.addTableFile(l, *t);
          found = true;
        } else {
          full.addTableFile(l, *t);
        }
      }
    }
    v->release();
    ASSERT_TRUE(found);
    if (torn) add.addCompPtr(1, newIkey(std::string(40000, 'p'), 1, kTypeValue));
    ASSERT_FALSE(m.close());
    std::string a, b, c;
    full.encodeTo(&a);
    add.encodeTo(&b);
    sessionRecord tail(7);
    tail.setSeqNum(full.seqNum);
    tail.encodeTo(&c);
    // A reader drops the rest of a damaged block, so the valid record must start in a later
    // block to tell this damage from a torn tail: a filler record spans the boundary.
    sessionRecord filler(7);
    filler.addCompPtr(2, newIkey(std::string(40000, 'f'), 1, kTypeValue));
    std::string f;
    filler.encodeTo(&f);
    std::string image = journalImage({a, b, f, c});
    // Damage the add record: its checksum, or for the torn case a byte in the block it spans.
    size_t pos = torn ? journal::kBlockSize + 100 : a.size() + 7 + 7 + 2;
    ASSERT_LT(pos, image.size());
    image[pos] ^= 0x55;
    for (const auto& [path, content] : m.fs->Files()) {
      if (path.find("MANIFEST-") != std::string::npos) m.fs->Remove(path).ok();
    }
    writeManifest(*m.fs, 900, {});
    m.fs->Put("/db/MANIFEST-000900", image);
    m.o.Strict = strict ? (opt::DefaultStrict | opt::StrictManifest) : opt::DefaultStrict;
    Error oerr = m.open();
    EXPECT_TRUE(oerr) << "an open that hides the lost table must fail";
    if (oerr) {
      EXPECT_TRUE(errors::IsCorrupted(oerr)) << oerr.Text();
    }
    EXPECT_TRUE(m.fs->Exists("/db/" + tables.back())) << "the lost record's table was removed";
    (void)m.close();
    EXPECT_TRUE(m.fs->Exists("/db/" + tables.back()));
  }
}

// A manifest whose last record was torn by a crash in the middle of a commit (its tables were
// already synced): the open succeeds, the data before the tear is all there, and the orphan
// table is removed.
TEST(DBRecovery, TornManifestTail) {
  memDatabase m;
  KV model = populate(m);
  ASSERT_FALSE(m.close());
  std::vector<std::string> tables = m.namesWithSuffix(".ldb");
  ASSERT_FALSE(tables.empty());
  m.fs->Put("/db/000777.ldb", m.fs->Contents("/db/" + tables[0]));
  std::string manifest;
  for (const auto& [path, content] : m.fs->Files()) {
    if (path.find("MANIFEST-") != std::string::npos) manifest = path;
  }
  ASSERT_FALSE(manifest.empty());
  sessionRecord r(7);
  r.addTable(0, 777, 100, newIkey("a", 1, kTypeValue), newIkey("z", 1, kTypeValue));
  std::string rec;
  r.encodeTo(&rec);
  std::string piece = journalImage({rec});
  std::string cur = m.fs->Contents(manifest);
  // Only part of the new record reached the disk.
  std::string torn = piece.substr(0, piece.size() / 2);
  size_t blockLeft = journal::kBlockSize - cur.size() % journal::kBlockSize;
  ASSERT_GT(blockLeft, torn.size() + 7) << "test assumes the tail fits the block";
  m.fs->Put(manifest, cur + torn);
  ASSERT_FALSE(m.open());
  EXPECT_EQ(dbtest::scan(m.db.get()), model);
  EXPECT_FALSE(m.fs->Exists("/db/000777.ldb")) << "orphan table kept";
}

// ---- Damaged manifests ----

// The stream offsets of the records of a journal image that fits one block.
std::vector<size_t> recordStarts(const std::string& image) {
  EXPECT_LT(image.size(), journal::kBlockSize) << "the damage cases assume one block";
  std::vector<size_t> out;
  size_t pos = 0;
  while (pos + journal::kHeaderSize <= image.size()) {
    size_t len = static_cast<unsigned char>(image[pos + 4]) |
                 static_cast<size_t>(static_cast<unsigned char>(image[pos + 5])) << 8;
    out.push_back(pos);
    pos += journal::kHeaderSize + len;
  }
  EXPECT_EQ(pos, image.size());
  return out;
}

// The path of the current manifest of a memDatabase.
std::string currentManifest(memDatabase& m) {
  std::string cur = m.fs->Contents("/db/CURRENT");
  EXPECT_FALSE(cur.empty());
  return "/db/" + cur.substr(0, cur.size() - 1);
}

// The database files (without the lock and the info log).
std::map<std::string, std::string> dbFiles(memDatabase& m) {
  auto files = m.fs->Files();
  for (const char* n : {"/db/LOG", "/db/LOG.old", "/db/LOCK"}) files.erase(n);
  return files;
}

// A damaged manifest made the open delete tables: the replay took damage (also in the last
// record, or a cut inside a record) for a clean end, and the janitor removed every table the
// short version lacked, or the journal flush created a table over one that only the lost
// record named. Each damage must either fail the open with a corruption naming the manifest,
// the offset, the bytes dropped and the repair, changing no file, or open with every record.
TEST(DBRecovery, ManifestDamage) {
  enum Kind { kZero, kFlip, kCut };
  struct Case {
    const char* name;
    bool compactionLast;  // the last record is a compaction (it deleted tables), else a flush
    Kind kind;
    int record;    // which record: 0 the first, -1 the last, -2 the one before it
    int at;        // offset inside it (kCut at 0: exactly at its start)
    int n;         // bytes zeroed
    bool dropped;  // the open reports dropped bytes
  };
  const Case cases[] = {
      {"zeroed early", false, kZero, 0, 10, 16, true},
      {"flipped early", true, kFlip, 0, 12, 1, true},
      {"zeroed mid-file", false, kZero, 2, 9, 16, true},
      {"flipped mid-file", true, kFlip, 2, 12, 1, true},
      {"zeroed in the last record", false, kZero, -1, 12, 8, true},
      {"flipped in the last record", false, kFlip, -1, 12, 1, true},
      {"flipped in the last record, compaction", true, kFlip, -1, 12, 1, true},
      {"zeroed header of the last record", true, kZero, -1, 0, 7, true},
      {"cut inside the last record", false, kCut, -1, 9, 0, true},
      {"cut inside the last record, compaction", true, kCut, -1, 9, 0, true},
      {"cut inside the last record's header", false, kCut, -1, 3, 0, true},
      {"cut inside an earlier record", false, kCut, -2, 9, 0, true},
      {"cut at a record boundary", true, kCut, -1, 0, 0, false},
      {"cut at a record boundary, flush", false, kCut, -1, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memDatabase m;
    m.o.WriteBuffer = 16 << 10;
    ASSERT_FALSE(m.open());
    KV model;
    // Two flushed memory tables (each commit names a table and a new journal, and the old
    // journal goes), with data left in the journal; then, for the compaction cases, a
    // compaction of everything, whose record deletes its input tables.
    for (int i = 0; i < 400; i++) {
      std::string k = util::Sprintf("k%04d", (i * 37) % 300),
                  v = util::Sprintf("v%d", i) + std::string(100, 'p');
      ASSERT_FALSE(m.db->Put(k, v));
      model[k] = v;
    }
    ASSERT_FALSE(dbtest::flushFrozen(m.db.get()));
    if (c.compactionLast) {
      ASSERT_FALSE(m.db->CompactRange(util::Range{}));
      ASSERT_EQ(dbtest::tablesAt(m.db.get(), 0), 0);
    }
    ASSERT_FALSE(m.close());

    std::string path = currentManifest(m);
    std::string image = m.fs->Contents(path);
    std::vector<size_t> starts = recordStarts(image);
    ASSERT_GE(starts.size(), 4u);
    size_t r = c.record >= 0 ? static_cast<size_t>(c.record)
                             : starts.size() - static_cast<size_t>(-c.record);
    size_t end = r + 1 < starts.size() ? starts[r + 1] : image.size();
    size_t pos = starts[r] + static_cast<size_t>(c.at);
    ASSERT_LT(pos + static_cast<size_t>(c.n), end + (c.kind == kCut ? 1 : 0));
    switch (c.kind) {
      case kZero:
        for (int i = 0; i < c.n; i++) image[pos + static_cast<size_t>(i)] = 0;
        break;
      case kFlip:
        image[pos] ^= 0x20;
        break;
      case kCut:
        image.resize(pos);
        break;
    }
    m.fs->Put(path, image);
    auto before = dbFiles(m);

    Error err = m.open();
    if (err) {
      EXPECT_TRUE(errors::IsCorrupted(err)) << err.Text();
      if (c.dropped) {
        // The damage is reported from the header of the record it hit.
        const std::string want = util::Sprintf("manifest damaged: %zu bytes at offset %zu dropped",
                                               image.size() - starts[r], starts[r]);
        EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
        EXPECT_NE(err.Text().find("[file=" + path.substr(4) + "]"), std::string::npos)
            << err.Text();
        EXPECT_NE(err.Text().find("leveldb -repair can rebuild the database"), std::string::npos)
            << err.Text();
      }
      EXPECT_EQ(dbFiles(m), before) << "a failed open changed the directory";
    } else {
      EXPECT_EQ(dbtest::scan(m.db.get()), model) << "the open lost acknowledged records";
    }
    (void)m.close();
    if (err) {
      // A second try sees the same.
      Error again = m.open();
      EXPECT_EQ(again.Text(), err.Text());
      EXPECT_EQ(dbFiles(m), before);
    }
  }
}

// The open's journal flush took the manifest's next file number although a table of that
// number was on disk (a table that only a damaged record named), and created it again with
// truncation. New files must take numbers above every database file in the directory and in
// "lost" (kept for the repair), and never be created over an existing file.
TEST(DBRecovery, NewFilesAboveEveryNumberOnDisk) {
  memDatabase m;
  writeManifest(*m.fs, 1, {manifestRec(3, 4, 0)});
  m.fs->Put(journalName(3), journalImage({batchRec(1, {"a=1", "b=2"})}));
  m.fs->Put("/db/000004.ldb", "a table the manifest does not know");
  m.fs->Put("/db/000009.tmp", "");
  m.fs->Put("/db/lost/000012.log", "a journal kept for the repair");
  m.fs->SetRecording(true);
  ASSERT_FALSE(m.open());
  m.fs->SetRecording(false);
  for (const testutil::MemFs::Snapshot& snap : m.fs->Snapshots()) {
    if (snap.op.rfind("create ", 0) != 0) continue;
    auto fi = storage::ParseFileName(snap.op.substr(snap.op.find_last_of('/') + 1));
    if (!fi) continue;
    EXPECT_GT(fi->num, 12u) << snap.op;
  }
  EXPECT_GT(dbTestPeer::core(m.db)->sess()->nextFileNum(), 13u);
  EXPECT_EQ(dbtest::scan(m.db.get()), (KV{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(m.fs->Contents("/db/lost/000012.log"), "a journal kept for the repair");
}

// Crash windows of the open itself: after a flush in the middle of a journal, after a commit
// but before the old journal's removal, after the new journal but before the commit... Every
// state the disk passes through while recovering (as seen by a process crash, and as a power
// cut would leave it) must reopen with every record exactly once.
TEST(DBRecovery, CrashDuringRecovery) {
  memDatabase m;
  m.o.WriteBuffer = 8 << 10;
  // Two journals, each larger than the write buffer, and no tables: recovery flushes in the
  // middle of each journal, commits between them and at the end.
  std::vector<std::string> j1, j2;
  KV model;
  uint64_t seq = 1;
  for (int i = 0; i < 120; i++) {
    std::string k = util::Sprintf("k%03d", i), v = std::string(150, 'a' + i % 26);
    (i < 60 ? j1 : j2).push_back(batchRec(seq, {k + "=" + v}));
    seq++;
    model[k] = v;
  }
  j2.push_back(batchRec(seq++, {"-k000"}));
  model.erase("k000");
  writeManifest(*m.fs, 1, {manifestRec(2, 4, 0)});
  m.fs->Put(journalName(2), journalImage(j1));
  m.fs->Put(journalName(3), journalImage(j2));
  auto start = m.fs->Files();
  m.fs->SetRecording(true);
  ASSERT_FALSE(m.open());
  ASSERT_FALSE(m.close());
  m.fs->SetRecording(false);
  auto snaps = m.fs->Snapshots();
  ASSERT_GT(snaps.size(), 5u);
  int checked = 0;
  for (size_t i = 0; i < snaps.size(); i++) {
    for (int durable = 0; durable < 2; durable++) {
      SCOPED_TRACE(util::Sprintf("after op %zu (%s), %s", i, snaps[i].op.c_str(),
                                 durable ? "power cut" : "process crash"));
      memDatabase r;
      r.o.WriteBuffer = 8 << 10;
      r.fs->Restore(durable ? snaps[i].durable : snaps[i].files);
      Error err = r.open();
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(dbtest::scan(r.db.get()), model);
      std::map<std::string, int> count;
      for (const dbtest::rawRec& rec : dbtest::rawRecords(r.db.get())) count[rec.ukey]++;
      for (const auto& [k, n] : count) {
        ASSERT_EQ(n, k == "k000" ? 2 : 1) << k << " replayed twice";
      }
      checked++;
    }
  }
  EXPECT_GT(checked, 10);
}

// A new directory opens as an empty database with an empty journal; the next open replaces
// that journal with a new one.
TEST(DBRecovery, NewDatabaseJournals) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  EXPECT_EQ(m.namesWithSuffix(".log").size(), 1u);
  EXPECT_TRUE(m.namesWithSuffix(".ldb").empty());
  std::string first = m.namesWithSuffix(".log")[0];
  ASSERT_FALSE(m.close());
  ASSERT_FALSE(m.open());
  ASSERT_EQ(m.namesWithSuffix(".log").size(), 1u);
  EXPECT_NE(m.namesWithSuffix(".log")[0], first);
  EXPECT_TRUE(dbtest::scan(m.db.get()).empty());
}

// Open options: error-if-missing and error-if-exist, and a level count that cannot work.
TEST(DBRecovery, OpenOptions) {
  {
    memDatabase m;
    m.o.ErrorIfMissing = true;
    Error err = m.open();
    EXPECT_TRUE(storage::IsNotExist(err)) << err.Text();
    EXPECT_TRUE(m.namesWithSuffix(".log").empty());
  }
  {
    memDatabase m;
    ASSERT_FALSE(m.open());
    ASSERT_FALSE(m.db->Close());
    m.db.reset();
    m.o.ErrorIfExist = true;
    EXPECT_TRUE(m.open());
  }
  {
    memDatabase m;
    m.o.NumLevel = 1;
    Error err = m.open();
    EXPECT_TRUE(err);
    m.o.NumLevel = 2;
    ASSERT_FALSE(m.open());
    for (int i = 0; i < 50; i++) ASSERT_FALSE(m.db->Put(util::Sprintf("k%d", i), "v"));
    ASSERT_FALSE(m.db->CompactRange(util::Range{}));
    EXPECT_EQ(dbtest::scan(m.db.get()).size(), 50u);
  }
}

// After Close every operation reports ErrClosed, and Close itself does the second time.
TEST(DBRecovery, OperationsAfterClose) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  ASSERT_FALSE(m.db->Put("a", "1"));
  ASSERT_FALSE(m.db->Close());
  DB* db = m.db.get();
  Batch b;
  (void)b.Put("x", "y");
  EXPECT_EQ(db->Close(), ErrClosed());
  EXPECT_EQ(db->Put("a", "2"), ErrClosed());
  EXPECT_EQ(db->Delete("a"), ErrClosed());
  EXPECT_EQ(db->Write(&b), ErrClosed());
  EXPECT_EQ(db->Get("a").err, ErrClosed());
  EXPECT_EQ(db->Has("a").err, ErrClosed());
  EXPECT_EQ(db->GetSnapshot().err, ErrClosed());
  EXPECT_EQ(db->GetProperty("leveldb.stats").err, ErrClosed());
  EXPECT_EQ(db->SizeOf({util::Range{}}).err, ErrClosed());
  EXPECT_EQ(db->CompactRange(util::Range{}), ErrClosed());
  EXPECT_EQ(db->FlushMemTable(), ErrClosed());
  auto it = db->NewIterator();
  EXPECT_FALSE(it->First());
  EXPECT_EQ(it->GetError(), ErrClosed());
}

// The files a closed database leaves that no open needs: journals below the one the manifest
// names (other than the previous journal it names) and tables that no level lists.
std::vector<std::string> leftovers(memDatabase& m) {
  std::vector<std::string> out;
  auto [s, err] = session::newSession(m.st.get(), &m.o);
  EXPECT_FALSE(err) << err.Text();
  if (err) return out;
  if (Error e = s->recover()) {
    ADD_FAILURE() << e.Text();
  } else {
    std::set<uint64_t> listed;
    version* v = s->version();
    for (const tFiles& tf : v->tables) {
      for (const tFilePtr& t : tf) listed.insert(t->num());
    }
    v->release();
    auto [files, ferr] = s->getFiles(storage::kTypeAll);
    EXPECT_FALSE(ferr) << ferr.Text();
    for (const storage::FilePtr& f : files) {
      const bool stale = (f->Type() == storage::FileType::kJournal && f->Num() < s->journalNum() &&
                          f->Num() != s->prevJournalNum()) ||
                         (f->Type() == storage::FileType::kTable && !listed.count(f->Num()));
      if (stale) out.push_back(f->Info().String());
    }
  }
  s->close();
  s->release();
  return out;
}

// A close that cuts short a flush after its manifest commit succeeded, but before the flushed
// journal is removed (or one that abandons a flush's written tables between writing and
// committing them), leaves files behind that pile up; verify lists them (C6). Many small write
// bursts, each closed while its flushes are in flight, must leave nothing that no open needs.
TEST(DBRecovery, CloseLeavesNoStaleFiles) {
  memDatabase m;
  m.o.WriteBuffer = 4 << 10;
  const int rounds = 300 / dbtest::kScale;
  for (int r = 0; r < rounds; r++) {
    SCOPED_TRACE(r);
    ASSERT_FALSE(m.open());
    for (int i = 0; i < 60; i++) {
      ASSERT_FALSE(m.db->Put(util::Sprintf("k%03d.%05d", i, r), std::string(200, 'a' + i % 26)));
    }
    ASSERT_FALSE(m.db->Close());
    m.db.reset();
    const std::vector<std::string> stale = leftovers(m);
    ASSERT_TRUE(stale.empty()) << stale.front() << " of " << stale.size();
  }
}

#ifndef _WIN32  // the killed-process tests fork
// The writer side of ProcessKilledWhileWriting: runs only in the child process.
TEST(DBRecovery, KilledWriterChild) {
  const char* dir = std::getenv("LEVELDB_KILL_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of ProcessKilledWhileWriting";
  opt::Options o;
  o.WriteBuffer = 64 << 10;
  auto [db, err] = OpenFile(dir, &o);
  if (err) std::_Exit(3);
  std::ofstream(std::string(dir) + "/ready") << "1";
  for (int i = 0;; i++) {
    Batch b;
    (void)b.Put(util::Sprintf("k%08d", i), std::string(200, 'a' + i % 26));
    (void)b.Put(util::Sprintf("m%08d", i), "mirror");
    if (db->Write(&b)) std::_Exit(4);
  }
}

// A process killed at a random moment while writing always reopens, and what it wrote is a
// prefix of its writes, each batch whole (a killed process loses nothing it handed to the
// system).
TEST(DBRecovery, ProcessKilledWhileWriting) {
  std::mt19937 rng(42);
  for (int round = 0; round < 3; round++) {
    testutil::TempDir dir;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("LEVELDB_KILL_CHILD_DIR", dir.path().c_str(), 1);
      std::string self = std::filesystem::read_symlink("/proc/self/exe");
      execl(self.c_str(), self.c_str(), "--gtest_filter=DBRecovery.KilledWriterChild", nullptr);
      std::_Exit(5);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(dir.Join("ready")); i++) usleep(10000);
    usleep(20000 + rng() % 200000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
    std::filesystem::remove(dir.Join("ready"));
    auto [db, err] = OpenFile(dir.path());
    ASSERT_FALSE(err) << err.Text();
    KV all = dbtest::scan(db.get());
    size_t n = all.size() / 2;
    EXPECT_EQ(all.size(), 2 * n) << "a batch was split";
    for (size_t i = 0; i < n; i++) {
      ASSERT_EQ(all.count(util::Sprintf("k%08zu", i)), 1u) << "hole at " << i << " of " << n;
      ASSERT_EQ(all.count(util::Sprintf("m%08zu", i)), 1u);
    }
    ASSERT_FALSE(db->Close());
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace leveldb
