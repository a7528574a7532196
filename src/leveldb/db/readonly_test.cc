// Tests of the read-only open: it writes nothing in any directory state, refuses every write,
// needs no free space, shares the lock with other readers only, and beside a writer that keeps
// compacting reads a consistent picture.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/db.h"
#include "leveldb/errors/errors.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/fs.h"
#include "leveldb/storage/storage.h"
#include "testutil/mem_fs.h"
#include "testutil/temp_dir.h"

namespace leveldb {
namespace {

using Records = std::map<std::string, std::string>;

Records scan(DB* db) {
  Records out;
  auto it = db->NewIterator();
  for (it->First(); it->Valid(); it->Next()) out[std::string(it->Key())] = it->Value();
  EXPECT_FALSE(it->GetError()) << it->GetError().Text();
  it->Release();
  return out;
}

std::string key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%06d", i);
  return b;
}

// Writes n records from `from` on into the database at /db of fs; with close false the handle
// is dropped after the files were copied, so the directory is as a killed process left it.
Records fill(const std::shared_ptr<testutil::MemFs>& fs, int from, int n, bool close,
             int writeBuffer = 0) {
  Records want;
  auto [st, err] = storage::OpenFs("/db", fs);
  EXPECT_FALSE(err) << err.Text();
  opt::Options o;
  o.WriteBuffer = writeBuffer;
  auto [db, oerr] = Open(st.get(), &o);
  EXPECT_FALSE(oerr) << oerr.Text();
  for (int i = from; i < from + n; i++) {
    std::string v(100, static_cast<char>('a' + i % 26));
    EXPECT_FALSE(db->Put(key(i), v));
    want[key(i)] = v;
  }
  if (close) {
    EXPECT_FALSE(db->Close());
    EXPECT_FALSE(st->Close());
    return want;
  }
  auto image = fs->Files();
  db.reset();
  st.reset();
  fs->Restore(image);
  return want;
}

// A database of fs opened read-only over a read-only storage of its own; the storage outlives
// the database.
struct readOnlyDB {
  storage::StoragePtr st;
  DBPtr db;
  void open(const std::shared_ptr<testutil::MemFs>& fs) {
    storage::OpenOptions so;
    so.ReadOnly = true;
    auto [s, err] = storage::OpenFs("/db", fs, so);
    ASSERT_FALSE(err) << err.Text();
    st = std::move(s);
    opt::Options o;
    o.ReadOnly = true;
    auto [d, oerr] = Open(st.get(), &o);
    ASSERT_FALSE(oerr) << oerr.Text();
    db = std::move(d);
  }
};

std::string nameEnding(const std::shared_ptr<testutil::MemFs>& fs, const std::string& suffix,
                       const std::string& prefix = "") {
  for (const auto& [path, data] : fs->Files()) {
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        name.rfind(prefix, 0) == 0) {
      return path;
    }
  }
  return "";
}

// A read-only open that wrote anything (a new manifest, a flushed table, a removed journal, a
// LOG line, a file moved into lost/) or that lost records fails here, in every state a
// directory can be found in.
TEST(ReadOnlyOpen, WritesNothingAndGivesTheRecords) {
  struct Case {
    const char* name;
    // Makes the directory's state; returns the records an open must give.
    std::function<Records(const std::shared_ptr<testutil::MemFs>&)> make;
    bool damaged = false;  // a journal lost bytes: fewer records, and one warning
  };
  const Case cases[] = {
      {"flushed",
       [](auto& fs) {
         Records r = fill(fs, 0, 300, true);
         fill(fs, 0, 0, true);  // replays the journal into a table
         return r;
       }},
      {"full journal", [](auto& fs) { return fill(fs, 0, 300, true); }},
      {"killed", [](auto& fs) { return fill(fs, 0, 300, false); }},
      {"flushed and killed",
       [](auto& fs) {
         Records r = fill(fs, 0, 3000, false, 64 << 10);  // tables and a journal
         return r;
       }},
      {"torn manifest tail",
       [](auto& fs) {
         Records r = fill(fs, 0, 300, true);
         std::string m = nameEnding(fs, "", "MANIFEST-");
         fs->Put(m, fs->Contents(m) + std::string("\x01\x02\x03", 3));  // less than a header
         return r;
       }},
      {"several journals",
       [](auto& fs) {
         // A journal of another database with other keys, numbered above this one's.
         auto other = std::make_shared<testutil::MemFs>(7);
         Records r = fill(other, 1000, 200, false);
         std::string j = nameEnding(other, ".log");
         Records mine = fill(fs, 0, 300, false);
         fs->Put("/db/000090.log", other->Contents(j));
         r.insert(mine.begin(), mine.end());
         return r;
       }},
      {"damaged journal",
       [](auto& fs) {
         Records r = fill(fs, 0, 3000, true);
         std::string j = nameEnding(fs, ".log");
         std::string bytes = fs->Contents(j);
         bytes[bytes.size() / 2] ^= 0x55;
         fs->Put(j, bytes);
         return r;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = std::make_shared<testutil::MemFs>(3);
    Records want = c.make(fs);
    const auto before = fs->Files();

    readOnlyDB r;
    ASSERT_NO_FATAL_FAILURE(r.open(fs));
    DB* db = r.db.get();
    Records got = scan(db);
    if (c.damaged) {
      EXPECT_GT(got.size(), 2800u);
      EXPECT_LT(got.size(), want.size());
      for (const auto& [k, v] : got) EXPECT_EQ(want[k], v) << k;
      ASSERT_EQ(db->RecoveryWarnings().size(), 1u);
      const std::string& w = db->RecoveryWarnings()[0];
      const std::string j = nameEnding(fs, ".log");
      const std::string name = j.substr(j.rfind('/') + 1);
      EXPECT_NE(w.find("damaged and skipped; kept in place as " + name), std::string::npos) << w;
    } else {
      EXPECT_EQ(got, want);
      EXPECT_TRUE(db->RecoveryWarnings().empty());
    }
    EXPECT_FALSE(db->OpenedBesideWriter());
    // Every way of writing is refused with the one error, and reads still work.
    Batch b;
    ASSERT_FALSE(b.Put("new", "x"));
    const std::pair<const char*, Error> writes[] = {
        {"Put", db->Put("new", "x")},
        {"Delete", db->Delete(key(1))},
        {"Write", db->Write(&b)},
        {"CompactRange", db->CompactRange(util::Range{})},
        {"FlushMemTable", db->FlushMemTable()},
    };
    for (const auto& [what, werr] : writes) EXPECT_EQ(werr, ErrReadOnly()) << what;
    EXPECT_FALSE(db->WaitDurable());
    EXPECT_FALSE(db->WaitCompactionsIdle());
    auto [snap, serr] = db->GetSnapshot();
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_EQ(snap->Get(key(2)).value, want[key(2)]);
    snap->Release();
    EXPECT_FALSE(db->GetProperty("leveldb.stats").err);
    EXPECT_FALSE(db->SizeOf({util::Range{}}).err);
    EXPECT_FALSE(db->Close());
    EXPECT_EQ(db->Put("new", "x"), ErrClosed());
    EXPECT_FALSE(r.st->Close());
    EXPECT_EQ(fs->Files(), before) << "a file was created, changed or removed";
  }
}

// A directory without a database, or no directory at all, gives the does-not-exist error and
// stays as it was: a read-only open must not make an empty database.
TEST(ReadOnlyOpen, NoDatabaseCreatesNothing) {
  testutil::TempDir dir;
  const std::string empty = dir.Join("empty");
  std::filesystem::create_directory(empty);
  opt::Options o;
  o.ReadOnly = true;
  for (const std::string& p : {empty, dir.Join("missing")}) {
    SCOPED_TRACE(p);
    auto [db, err] = OpenFile(p, &o);
    EXPECT_TRUE(storage::IsNotExist(err)) << err.Text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(empty));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));
}

// A read-only open needs no free space: on a file system where every create, write, rename,
// removal and directory sync fails, it gives every record without even trying one of them.
TEST(ReadOnlyOpen, FullFileSystem) {
  auto fs = std::make_shared<testutil::MemFs>(5);
  Records want = fill(fs, 0, 500, true);
  const auto failEveryWrite = [&] {
    for (testutil::Op op : {testutil::Op::kCreate, testutil::Op::kWrite, testutil::Op::kRename,
                            testutil::Op::kRemove, testutil::Op::kSyncDir, testutil::Op::kSync}) {
      fs->FailNth(op, 1, "", /*sticky=*/true, ENOSPC);
    }
  };
  failEveryWrite();
  {
    // What the commands did before: a writable open fails on such a file system.
    auto [st, err] = storage::OpenFs("/db", fs);
    ASSERT_FALSE(err) << err.Text();
    auto [db, oerr] = Open(st.get(), nullptr);
    EXPECT_TRUE(oerr);
  }
  fs->ClearFaults();
  want = fill(fs, 0, 500, true);  // the failed open may have left a manifest behind
  failEveryWrite();
  readOnlyDB r;
  ASSERT_NO_FATAL_FAILURE(r.open(fs));
  DB* db = r.db.get();
  EXPECT_EQ(scan(db), want);
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(r.st->Close());
  EXPECT_EQ(fs->FaultsInjected(), 0) << "the read-only open tried to write";
}

// Readers share the lock, a writer excludes everyone and is refused at once with the message
// naming the database, and a reader that finds a writer reads beside it.
TEST(ReadOnlyOpen, Locks) {
  testutil::TempDir dir;
  const std::string p = dir.Join("db");
  {
    auto [db, err] = OpenFile(p);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(db->Put("a", "1"));
    ASSERT_FALSE(db->Close());
  }
  opt::Options ro;
  ro.ReadOnly = true;
  struct Case {
    const char* name;
    bool firstReadOnly, secondReadOnly;
    bool secondOpens;   // else ErrInUse
    bool besideWriter;  // the second one's
  };
  const Case cases[] = {
      {"reader, reader", true, true, true, false},
      {"writer, reader", false, true, true, true},
      {"reader, writer", true, false, false, false},
      {"writer, writer", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [first, err] = OpenFile(p, c.firstReadOnly ? &ro : nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(first->OpenedBesideWriter());
    auto [second, err2] = OpenFile(p, c.secondReadOnly ? &ro : nullptr);
    if (c.secondOpens) {
      ASSERT_FALSE(err2) << err2.Text();
      EXPECT_EQ(second->OpenedBesideWriter(), c.besideWriter);
      EXPECT_EQ(second->Get("a").value, "1");
      EXPECT_FALSE(second->Close());
    } else {
      EXPECT_TRUE(storage::IsInUse(err2)) << err2.Text();
      EXPECT_EQ(err2.Text(), "database is in use by another process: " + p);
    }
    EXPECT_FALSE(first->Close());
  }
  // A copy without LOCK (a read-only copy may lack it) opens read-only without a lock.
  std::filesystem::remove(p + "/LOCK");
  auto [db, err] = OpenFile(p, &ro);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(db->Get("a").value, "1");
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(std::filesystem::exists(p + "/LOCK"));
}

// A table that the manifest lists but the directory lacks: beside a writer the open must take
// it for a change in progress, start again and at last fail naming the file and saying that the
// database kept changing; without a writer it stays the missing-file corruption it always was.
TEST(ReadOnlyOpen, VanishedTableBesideAWriter) {
  testutil::TempDir dir;
  const std::string p = dir.Join("db");
  for (int round = 0; round < 2; round++) {
    auto [db, err] = OpenFile(p);  // the second open writes the first one's journal to a table
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(db->Put("a", "1"));
    ASSERT_FALSE(db->Close());
  }
  std::string table;
  for (const auto& e : std::filesystem::directory_iterator(p)) {
    if (e.path().extension() == ".ldb") table = e.path().filename().string();
  }
  ASSERT_FALSE(table.empty());
  auto [w, err] = OpenFile(p);
  ASSERT_FALSE(err) << err.Text();
  std::filesystem::remove(p + "/" + table);
  opt::Options ro;
  ro.ReadOnly = true;
  auto [db, oerr] = OpenFile(p, &ro);
  EXPECT_EQ(oerr.Text(), "leveldb: the database kept changing while it was read (5 attempts): " +
                             table + " vanished before it could be opened");
  ASSERT_FALSE(w->Close());
  auto [db2, oerr2] = OpenFile(p, &ro);
  EXPECT_TRUE(errors::IsCorrupted(oerr2)) << oerr2.Text();
  EXPECT_NE(oerr2.Text().find("file missing: " + table), std::string::npos) << oerr2.Text();
}

// A writer that keeps writing, flushing and compacting while read-only opens come one after
// another: each open must give a consistent picture, the records the writer acknowledged
// before the open and possibly some after, always a prefix of its writes (a table or journal
// missed under a compaction would leave a gap), or fail with the documented retry error. A
// table removed by the writer after the open stays readable.
TEST(ReadOnlyOpen, BesideAWriterThatKeepsCompacting) {
  testutil::TempDir dir;
  const std::string p = dir.Join("db");
  opt::Options wo;
  wo.WriteBuffer = 32 << 10;
  wo.CompactionTableSize = 16 << 10;
  // A plain variable, not a structured binding: the writer's lambda captures it.
  auto opened_w = OpenFile(p, &wo);
  ASSERT_FALSE(opened_w.err) << opened_w.err.Text();
  DBPtr w = std::move(opened_w.value);
  std::atomic<int> acked{0};
  std::atomic<bool> stop{false}, done{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); i++) {
      Error e = w->Put(key(i), std::string(200, static_cast<char>('a' + i % 26)));
      EXPECT_FALSE(e) << e.Text();
      if (e) break;
      acked.store(i + 1);
      if (i % 500 == 499) {
        e = w->CompactRange(util::Range{});
        EXPECT_FALSE(e) << e.Text();
        if (e) break;
      }
    }
    done.store(true);
  });
  // The reader starts once the writer has made tables.
  while (acked.load() < 1000 && !done.load()) std::this_thread::yield();
  opt::Options ro;
  ro.ReadOnly = true;
  int opened = 0, retried = 0;
  for (int round = 0; round < 12; round++) {
    const int before = acked.load();
    auto [db, oerr] = OpenFile(p, &ro);
    if (oerr) {
      EXPECT_NE(oerr.Text().find("the database kept changing while it was read"), std::string::npos)
          << oerr.Text();
      retried++;
      std::printf("%s\n", oerr.Text().c_str());
      continue;
    }
    opened++;
    EXPECT_TRUE(db->OpenedBesideWriter());
    // Read after the writer moved on: its compactions remove tables this open holds.
    while (acked.load() < before + 200 && !done.load()) std::this_thread::yield();
    Records got = scan(db.get());
    ASSERT_GE(got.size(), static_cast<size_t>(before));
    int i = 0;
    for (const auto& [k, v] : got) {
      ASSERT_EQ(k, key(i)) << "not a prefix of the writes";
      ASSERT_EQ(v, std::string(200, static_cast<char>('a' + i % 26)));
      i++;
    }
    EXPECT_FALSE(db->Close());
  }
  stop.store(true);
  writer.join();
  EXPECT_FALSE(w->Close());
  EXPECT_GT(opened, 0);
  std::printf("beside a writer: %d opens, %d gave up after retries\n", opened, retried);
}

}  // namespace
}  // namespace leveldb
