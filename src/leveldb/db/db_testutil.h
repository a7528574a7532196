// Helpers shared by the database tests: a database over an in-memory file system, scans, the
// internal records of a database, and journal and info-log inspection.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/db/core_testpeer.h"
#include "leveldb/errors/errors.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/fs.h"
#include "leveldb/storage/storage.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/version_internal.h"
#include "testutil/mem_fs.h"

namespace leveldb::dbtest {

using KV = std::map<std::string, std::string>;

// Every visible record of the database (or of an iterator's view).
inline KV scanIter(iterator::Iterator* it) {
  KV out;
  for (it->First(); it->Valid(); it->Next()) out[std::string(it->Key())] = it->Value();
  EXPECT_FALSE(it->GetError()) << it->GetError().Text();
  return out;
}

inline KV scan(DB* db) {
  auto it = db->NewIterator();
  KV out = scanIter(it.get());
  it->Release();
  return out;
}

// One parsed internal record.
struct rawRec {
  std::string ukey;
  uint64_t seq;
  kType kt;
  std::string value;
};

// Every internal record of the database: memory tables and tables, newest first per key.
inline std::vector<rawRec> rawRecords(DB* db) {
  std::vector<rawRec> out;
  auto it = dbTestPeer::core(db)->reads().newRawIterator(nullptr, nullptr);
  for (it->First(); it->Valid(); it->Next()) {
    parsedIkey p = parseIkey(it->Key());
    EXPECT_FALSE(p.err) << p.err.Text();
    out.push_back({std::string(p.ukey), p.seq, p.kt, std::string(it->Value())});
  }
  EXPECT_FALSE(it->GetError()) << it->GetError().Text();
  it->Release();
  return out;
}

// Waits until the memory-table compaction has written any frozen table.
inline Error flushFrozen(DB* db) { return dbTestPeer::core(db)->compactions().waitFlushed(); }

// Fails the test when two records share a sequence number. A frozen memory table that was just
// written to a table is seen twice until it is dropped (harmless: the same record), so the
// frozen table is flushed first.
inline void expectUniqueSeqs(DB* db) {
  (void)flushFrozen(db);
  std::set<uint64_t> seen;
  for (const rawRec& r : rawRecords(db)) {
    EXPECT_TRUE(seen.insert(r.seq).second)
        << "sequence " << r.seq << " used twice (" << r.ukey << ")";
  }
}

// A database in directory "/db" of an in-memory file system. The storage outlives the handle.
struct memDatabase {
  std::shared_ptr<testutil::MemFs> fs = std::make_shared<testutil::MemFs>(7);
  storage::StoragePtr st;
  DBPtr db;
  opt::Options o;

  Error open() {
    if (!st) {
      auto [s, err] = storage::OpenFs("/db", fs);
      if (err) return err;
      st = std::move(s);
    }
    auto [d, err] = Open(st.get(), &o);
    db = std::move(d);
    return err;
  }
  // Closes the handle and the storage; their errors are returned (first one wins).
  Error close() {
    Error err;
    if (db) err = db->Close();
    db.reset();
    if (st) {
      Error e = st->Close();
      if (!err) err = e;
    }
    st.reset();
    return err;
  }
  // A power cut: whatever was not synced is lost. The handle is closed afterwards, its errors
  // ignored.
  void crash() {
    fs->Crash();
    if (db) (void)db->Close();
    db.reset();
    if (st) (void)st->Close();
    st.reset();
  }
  ~memDatabase() { (void)close(); }

  // Names of the files in the database directory (without the directory).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [path, content] : fs->Files()) {
      if (path.rfind("/db/", 0) == 0) out.push_back(path.substr(4));
    }
    return out;
  }
  std::vector<std::string> namesWithSuffix(const std::string& suffix) const {
    std::vector<std::string> out;
    for (const std::string& n : names()) {
      if (n.size() >= suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(n);
      }
    }
    return out;
  }
  std::string infoLog() const { return fs->Contents("/db/LOG"); }
};

// The number of records in a journal image.
inline int journalRecords(const std::string& image) {
  storage::StringReader r(image);
  journal::Reader jr(&r, nullptr, false, true);
  int n = 0;
  for (;;) {
    auto [rec, err] = jr.Next();
    if (err) break;
    std::string buf;
    if (rec.ReadAll(&buf)) continue;
    n++;
  }
  return n;
}

// How many lines of the info log contain text.
inline int countLines(const std::string& log, const std::string& text) {
  int n = 0;
  size_t pos = 0;
  while ((pos = log.find(text, pos)) != std::string::npos) {
    n++;
    pos += text.size();
  }
  return n;
}

// The number of tables at a level of the current version.
inline int tablesAt(DB* db, int level) {
  version* v = dbTestPeer::core(db)->sess()->version();
  int n = v->tLen(level);
  v->release();
  return n;
}

// Every sorted level is in key order with no overlap and no user key shared by two tables.
inline void expectLevelsSorted(DB* db) {
  dbCore* c = dbTestPeer::core(db);
  version* v = c->sess()->version();
  for (size_t level = 1; level < v->tables.size(); level++) {
    const tFiles& tf = v->tables[level];
    for (size_t i = 1; i < tf.size(); i++) {
      EXPECT_LT(c->icmp()->uCompare(tf[i - 1]->imax.ukey(), tf[i]->imin.ukey()), 0)
          << "level " << level << ": @" << tf[i - 1]->num() << " and @" << tf[i]->num();
    }
  }
  v->release();
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kScale = 5;  // sanitizers: fewer iterations
#else
inline constexpr int kScale = 1;
#endif

}  // namespace leveldb::dbtest
