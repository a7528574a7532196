#include "leveldb/storage/storage.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "gtest/gtest.h"
#include "leveldb/errors/errors.h"
#include "leveldb/storage/fs.h"
#include "leveldb/storage/platform.h"
#include "leveldb/storage/storage_internal.h"
#include "testutil/mem_fs.h"
#include "testutil/temp_dir.h"

namespace leveldb::storage {
namespace {

using testutil::MemFs;
using testutil::Op;

constexpr const char* kDir = "/db";

// Opens a storage over a fresh in-memory file system.
struct MemFixture : ::testing::Test {
  std::shared_ptr<MemFs> fs = std::make_shared<MemFs>(7);
  StoragePtr st;
  void SetUp() override {
    auto [s, err] = OpenFs(kDir, fs);
    ASSERT_FALSE(err) << err.Text();
    st = std::move(s);
  }
  std::string path(const std::string& name) const { return std::string(kDir) + "/" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& [p, c] : fs->Files()) out.push_back(p.substr(strlen(kDir) + 1));
    return out;
  }
  void writeFile(const FilePtr& f, const std::string& data) {
    auto [w, err] = f->Create();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(w->Write(data).err);
    ASSERT_FALSE(w->Sync());
    ASSERT_FALSE(w->Close());
  }
};

// A lax name parser would adopt foreign files ("5.log", "000005.log.bak") as database files,
// list them and let the janitor delete them, or wrap huge numbers onto live files.
TEST(FileNames, StrictGrammar) {
  struct Case {
    const char* name;
    std::optional<FileInfo> want;
  };
  const Case cases[] = {
      {"000005.log", FileInfo{FileType::kJournal, 5}},
      {"000005.ldb", FileInfo{FileType::kTable, 5}},
      {"000005.sst", FileInfo{FileType::kTable, 5}},
      {"000005.tmp", FileInfo{FileType::kTemp, 5}},
      {"MANIFEST-000002", FileInfo{FileType::kManifest, 2}},
      {"1234567.log", FileInfo{FileType::kJournal, 1234567}},
      {"000000.log", FileInfo{FileType::kJournal, 0}},
      {"9223372036854775807.ldb", FileInfo{FileType::kTable, 9223372036854775807ull}},
      {"MANIFEST-9223372036854775807", FileInfo{FileType::kManifest, 9223372036854775807ull}},
      {"5.log", std::nullopt},
      {"+5.log", std::nullopt},
      {"+00005.log", std::nullopt},
      {" 5.log", std::nullopt},
      {" 000005.log", std::nullopt},
      {"-1.log", std::nullopt},
      {"-00001.log", std::nullopt},
      {"5.log x", std::nullopt},
      {"000005.log x", std::nullopt},
      {"000005.log.bak", std::nullopt},
      {"000005.log.old", std::nullopt},
      {"0000005.log", std::nullopt},
      {"18446744073709551616.log", std::nullopt},  // 2^64
      {"18446744073709551615.log", std::nullopt},  // 2^64 - 1
      {"9223372036854775808.log", std::nullopt},   // 2^63
      {"MANIFEST-2.bak", std::nullopt},
      {"MANIFEST-000002.bak", std::nullopt},
      {"MANIFEST-2", std::nullopt},
      {"MANIFEST-", std::nullopt},
      {"MANIFEST-00000x", std::nullopt},
      {"5.LOG", std::nullopt},
      {"000005.LOG", std::nullopt},
      {"000005.", std::nullopt},
      {".log", std::nullopt},
      {"CURRENT", std::nullopt},
      {"CURRENT.5", std::nullopt},
      {"LOCK", std::nullopt},
      {"LOG", std::nullopt},
      {"LOG.old", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseFileName(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      // Every accepted name except the older table alias is the canonical rendering.
      if (std::string_view(c.name).find(".sst") == std::string_view::npos) {
        EXPECT_EQ(got->String(), c.name);
      }
    }
  }
  EXPECT_EQ(FileTypeString(FileType::kManifest), "manifest");
  EXPECT_EQ(FileTypeString(static_cast<FileType>(3)), "<unknown:3>");
}

// The choice of the current manifest must not depend on the order in which the directory
// lists its names (Linux lists in hash order): a pending pointer that loses, ties or names a
// missing manifest is removed, and the name actually found is the one renamed.
TEST(ChooseManifest, PureFunctionOfNamesAndContents) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // CURRENT* contents; other names: empty
    std::optional<uint64_t> manifest;
    std::string rename_from;
    std::set<std::string> remove;
    bool corrupt = false;
  };
  const std::vector<Case> cases = {
      {"plain only", {{"CURRENT", "MANIFEST-000002\n"}, {"MANIFEST-000002", ""}}, 2, "", {}},
      {"pending newer wins and is renamed, older removed",
       {{"CURRENT", "MANIFEST-000002\n"},
        {"CURRENT.1", "MANIFEST-000001\n"},
        {"CURRENT.3", "MANIFEST-000003\n"},
        {"MANIFEST-000001", ""},
        {"MANIFEST-000002", ""},
        {"MANIFEST-000003", ""}},
       3,
       "CURRENT.3",
       {"CURRENT.1"}},
      {"tie between plain and pending: plain kept, pending removed",
       {{"CURRENT", "MANIFEST-000004\n"},
        {"CURRENT.4", "MANIFEST-000004\n"},
        {"MANIFEST-000004", ""}},
       4,
       "",
       {"CURRENT.4"}},
      {"pending naming a missing manifest is obsolete",
       {{"CURRENT", "MANIFEST-000002\n"},
        {"CURRENT.9", "MANIFEST-000009\n"},
        {"MANIFEST-000002", ""}},
       2,
       "",
       {"CURRENT.9"}},
      {"pending alone completes the switch",
       {{"CURRENT.7", "MANIFEST-000007\n"}, {"MANIFEST-000007", ""}},
       7,
       "CURRENT.7",
       {}},
      {"non-canonical pending name is renamed as found",
       {{"CURRENT", "MANIFEST-000002\n"},
        {"CURRENT.8", "MANIFEST-000008\n"},
        {"MANIFEST-000008", ""},
        {"MANIFEST-000002", ""}},
       8,
       "CURRENT.8",
       {}},
      {"corrupt pending removed, plain used",
       {{"CURRENT", "MANIFEST-000002\n"},
        {"CURRENT.5", "MANIFEST-0000"},
        {"MANIFEST-000002", ""},
        {"MANIFEST-000005", ""}},
       2,
       "",
       {"CURRENT.5"}},
      {"corrupt plain, valid pending repairs it",
       {{"CURRENT", "garbage"}, {"CURRENT.5", "MANIFEST-000005\n"}, {"MANIFEST-000005", ""}},
       5,
       "CURRENT.5",
       {}},
      {"invalid names are left alone",
       {{"CURRENT", "MANIFEST-000002\n"},
        {"CURRENT.x", "MANIFEST-000009\n"},
        {"CURRENT.", "MANIFEST-000009\n"},
        {"CURRENTX", "MANIFEST-000009\n"},
        {"MANIFEST-000002", ""},
        {"MANIFEST-000009", ""}},
       2,
       "",
       {}},
      {"corrupt plain alone",
       {{"CURRENT", "MANIFEST-000002"}, {"MANIFEST-000002", ""}},
       std::nullopt,
       "",
       {},
       true},
      {"nothing", {{"MANIFEST-000002", ""}, {"LOG", ""}}, std::nullopt, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (auto& [n, content] : c.files) names.push_back(n);
    std::sort(names.begin(), names.end());
    auto read = [&](const std::string& n) -> Result<std::string> { return {c.files.at(n), {}}; };
    int orders = 0;
    do {
      internal::ManifestChoice got = internal::ChooseManifest(names, read);
      ASSERT_EQ(got.manifest, c.manifest);
      EXPECT_EQ(got.rename_from, c.rename_from);
      EXPECT_EQ(std::set<std::string>(got.remove.begin(), got.remove.end()), c.remove);
      EXPECT_EQ(!got.manifest && got.err, c.corrupt);
      if (c.corrupt) {
        EXPECT_TRUE(errors::IsCorrupted(got.err));
      }
      orders++;
    } while (std::next_permutation(names.begin(), names.end()));
    EXPECT_GT(orders, 0);
  }
}

// CURRENT contents that are not exactly one manifest name and a line feed must be reported as
// corrupted, never adopted; an oversized file must not be read whole.
TEST_F(MemFixture, BadCurrentContents) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no line feed", "MANIFEST-000002"},
      {"trailing word", "MANIFEST-000002 x\n"},
      {"two lines", "MANIFEST-000002\nMANIFEST-000003\n"},
      {"names a journal", "000002.log\n"},
      {"non-canonical", "MANIFEST-2\n"},
      {"10 MB", "MANIFEST-000002\n" + std::string(10 << 20, 'x')},
      {"just over 4 KiB", std::string(4097 - 1, 'M') + "\n"},
  };
  fs->Put(path("MANIFEST-000002"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs->Put(path("CURRENT"), c.content);
    auto [m, err] = st->GetManifest();
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::IsCorrupted(err));
    EXPECT_EQ(err.Text(), "leveldb/storage: corrupted or incomplete CURRENT file");
  }
}

// Without any CURRENT the caller must be able to tell "no database yet" from a failure.
TEST_F(MemFixture, NoCurrentIsNotExist) {
  auto [m, err] = st->GetManifest();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.Text();
  EXPECT_FALSE(errors::IsCorrupted(err));
}

// Only the outermost error decides "does not exist": a corruption that names a missing file
// (a table the manifest lists) must not pass for an absent database, which an open would answer
// by creating a fresh manifest over the tables.
TEST(IsNotExist, LooksAtTheTopLevelErrorOnly) {
  Error missing = Error::Make<ErrOS>("open", "/db/000005.ldb", ENOENT);
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_EQ(missing.Text(), "open /db/000005.ldb: No such file or directory");
  EXPECT_FALSE(IsNotExist(Error::Make<ErrOS>("open", "/db/CURRENT", EACCES)));
  EXPECT_FALSE(IsNotExist(errors::NewErrCorrupted(FileInfo{FileType::kTable, 5}, missing)));
  EXPECT_FALSE(IsNotExist(errors::New(missing.Text())));
  EXPECT_FALSE(IsNotExist(Error()));
}

// GetManifest must actually carry out the decision on disk: rename the winning pending file
// over CURRENT and delete the losers.
TEST_F(MemFixture, GetManifestCompletesPendingSwitch) {
  fs->Put(path("CURRENT"), "MANIFEST-000002\n");
  fs->Put(path("CURRENT.1"), "MANIFEST-000001\n");
  fs->Put(path("CURRENT.3"), "MANIFEST-000003\n");
  for (int n : {1, 2, 3}) fs->Put(path("MANIFEST-00000" + std::to_string(n)), "");
  auto [m, err] = st->GetManifest();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m->Type(), FileType::kManifest);
  EXPECT_EQ(m->Num(), 3u);
  EXPECT_EQ(fs->Contents(path("CURRENT")), "MANIFEST-000003\n");
  EXPECT_FALSE(fs->Exists(path("CURRENT.1")));
  EXPECT_FALSE(fs->Exists(path("CURRENT.3")));
  // The repair was made durable.
  EXPECT_EQ(fs->DurableFiles().at(path("CURRENT")), "MANIFEST-000003\n");
}

// The pointer switch: written, synced, renamed, directory synced; and read back as set.
TEST_F(MemFixture, SetManifestRoundTrip) {
  FilePtr m5 = st->GetFile(5, FileType::kManifest);
  writeFile(m5, "x");
  ASSERT_FALSE(st->SetManifest(*m5));
  EXPECT_EQ(fs->Contents(path("CURRENT")), "MANIFEST-000005\n");
  EXPECT_FALSE(fs->Exists(path("CURRENT.5")));
  EXPECT_EQ(fs->DurableFiles().at(path("CURRENT")), "MANIFEST-000005\n");
  auto [m, err] = st->GetManifest();
  ASSERT_FALSE(err);
  EXPECT_EQ(m->Num(), 5u);
  EXPECT_EQ(st->SetManifest(*st->GetFile(5, FileType::kJournal)), ErrInvalidFile());
}

// A failure at any step of the switch must leave CURRENT naming the previous manifest and no
// CURRENT.N behind (a leftover would be adopted by the next open, naming a deleted manifest);
// a failed directory sync after the rename is "switched, not yet durable".
TEST_F(MemFixture, SetManifestFailures) {
  FilePtr m1 = st->GetFile(1, FileType::kManifest), m2 = st->GetFile(2, FileType::kManifest);
  writeFile(m1, "a");
  writeFile(m2, "b");
  ASSERT_FALSE(st->SetManifest(*m1));
  struct Case {
    Op op;
    bool switched;
  };
  const Case cases[] = {{Op::kCreate, false},
                        {Op::kWrite, false},
                        {Op::kSync, false},
                        {Op::kRename, false},
                        {Op::kSyncDir, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testutil::OpName(c.op));
    ASSERT_FALSE(st->SetManifest(*m1));
    fs->FailNth(c.op, 1, c.op == Op::kSyncDir ? "" : "CURRENT");
    Error err = st->SetManifest(*m2);
    EXPECT_EQ(fs->FaultsInjected(), 1);
    fs->ClearFaults();
    ASSERT_TRUE(err);
    EXPECT_EQ(IsNotDurable(err), c.switched) << err.Text();
    EXPECT_EQ(fs->Contents(path("CURRENT")),
              c.switched ? "MANIFEST-000002\n" : "MANIFEST-000001\n");
    for (const std::string& n : names()) EXPECT_EQ(n.rfind("CURRENT.", 0), std::string::npos) << n;
    auto [m, gerr] = st->GetManifest();
    ASSERT_FALSE(gerr) << gerr.Text();
    EXPECT_EQ(m->Num(), c.switched ? 2u : 1u);
  }
  EXPECT_NE(fs->Contents(path("LOG")).find("CURRENT: "), std::string::npos);
}

// A power cut at any moment of SetManifest must leave a valid pointer to the old or the new
// manifest, never a damaged one (without the sync of CURRENT.N, the renamed file could be empty).
TEST_F(MemFixture, PowerCutDuringSetManifestLeavesValidPointer) {
  FilePtr m1 = st->GetFile(1, FileType::kManifest), m2 = st->GetFile(2, FileType::kManifest);
  writeFile(m1, "a");
  writeFile(m2, "b");
  ASSERT_FALSE(st->SetManifest(*m1));
  fs->SetRecording(true);
  ASSERT_FALSE(st->SetManifest(*m2));
  fs->SetRecording(false);
  ASSERT_FALSE(st->Close());
  auto snaps = fs->Snapshots();
  ASSERT_GE(snaps.size(), 4u);
  bool saw_old = false, saw_new = false;
  for (const auto& s : snaps) {
    SCOPED_TRACE(s.op);
    fs->Restore(s.durable);
    auto [st2, err] = OpenFs(kDir, fs);
    ASSERT_FALSE(err) << err.Text();
    auto [m, gerr] = st2->GetManifest();
    ASSERT_FALSE(gerr) << gerr.Text();
    (m->Num() == 1 ? saw_old : saw_new) = true;
    ASSERT_TRUE(m->Num() == 1 || m->Num() == 2);
  }
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

// A process crash after the pending pointer was written but before the rename keeps the old pointer
// valid, and the next open completes the switch.
TEST_F(MemFixture, CrashBeforeRename) {
  FilePtr m1 = st->GetFile(1, FileType::kManifest), m2 = st->GetFile(2, FileType::kManifest);
  writeFile(m1, "a");
  writeFile(m2, "b");
  ASSERT_FALSE(st->SetManifest(*m1));
  fs->FailNth(Op::kRename, 1, "CURRENT", /*sticky=*/true);
  fs->FailNth(Op::kRemove, 1, "CURRENT", /*sticky=*/true);  // cleanup fails too: CURRENT.2 stays
  EXPECT_TRUE(st->SetManifest(*m2));
  ASSERT_TRUE(fs->Exists(path("CURRENT.2")));
  fs->ClearFaults();
  fs->Restore(fs->Files());  // the process dies; the kernel keeps what was written
  EXPECT_EQ(fs->Contents(path("CURRENT")), "MANIFEST-000001\n");
  auto [st2, err] = OpenFs(kDir, fs);
  ASSERT_FALSE(err) << err.Text();
  auto [m, gerr] = st2->GetManifest();
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(m->Num(), 2u);
  EXPECT_EQ(fs->Contents(path("CURRENT")), "MANIFEST-000002\n");
}

// A synced journal must survive a power cut even though its name was created after the last
// manifest switch: the first sync of a new file also syncs the directory.
TEST_F(MemFixture, FirstSyncMakesNewFileNameDurable) {
  FilePtr j = st->GetFile(9, FileType::kJournal);
  auto [w, err] = j->Create();
  ASSERT_FALSE(err);
  ASSERT_FALSE(w->Write("synced").err);
  ASSERT_FALSE(w->Sync());
  ASSERT_FALSE(w->Write(" lost").err);
  fs->Crash();
  std::string got = fs->Contents(path("000009.log"));
  EXPECT_EQ(got.substr(0, 6), "synced");
  EXPECT_LE(got.size(), 11u);
}

// A journal or manifest write must reach the file system before Write returns (an acknowledged
// write survives the death of the process), while a table's bytes may wait in a buffer; a
// table must still come out whole and in order at Sync and Close, and a write error of the
// buffer must surface there.
TEST_F(MemFixture, OnlyTablesAreBuffered) {
  std::string big;
  for (int i = 0; big.size() < (700 << 10); i++) big += std::to_string(i) + ",";
  struct Case {
    FileType type;
    uint64_t num;
    bool buffered;
    bool sync;  // finished with Sync (else Close alone)
  };
  const Case cases[] = {{FileType::kJournal, 10, false, true},
                        {FileType::kManifest, 11, false, true},
                        {FileType::kTable, 12, true, true},
                        {FileType::kTable, 13, true, false}};
  for (const Case& c : cases) {
    FilePtr f = st->GetFile(c.num, c.type);
    SCOPED_TRACE(f->Info().String());
    auto [w, err] = f->Create();
    ASSERT_FALSE(err) << err.Text();
    std::string want;
    // Small pieces, one larger than the buffer, and pieces that straddle its end.
    for (size_t piece : {size_t(100), size_t(5000), size_t(600 << 10), size_t(3), size_t(200 << 10),
                         size_t(70 << 10), size_t(1)}) {
      std::string_view d = std::string_view(big).substr(want.size() % 1000, piece);
      auto [n, werr] = w->Write(d);
      ASSERT_FALSE(werr) << werr.Text();
      EXPECT_EQ(n, d.size());
      want.append(d);
      if (!c.buffered) {
        EXPECT_EQ(fs->Contents(path(f->Info().String())), want);
      }
    }
    if (c.buffered) {
      EXPECT_LT(fs->Contents(path(f->Info().String())).size(), want.size());
    }
    if (c.sync) {
      ASSERT_FALSE(w->Sync());
      EXPECT_EQ(fs->Contents(path(f->Info().String())), want);
    }
    ASSERT_FALSE(w->Close());
    EXPECT_EQ(fs->Contents(path(f->Info().String())), want);
  }
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "failed write at Sync" : "failed write at Close");
    FilePtr f = st->GetFile(sync ? 14 : 15, FileType::kTable);
    auto [w, err] = f->Create();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(w->Write("abc").err);
    fs->FailNth(Op::kWrite, 1, f->Info().String());
    EXPECT_TRUE(sync ? w->Sync() : w->Close());
    EXPECT_EQ(fs->FaultsInjected(), 1);
    fs->ClearFaults();
    if (sync) (void)w->Close();
  }
}

// Handles keep their own closed state: a second Close must not close whatever descriptor now
// has the same number (another file, or the lock).
TEST_F(MemFixture, HandlesCloseOnce) {
  FilePtr f = st->GetFile(3, FileType::kJournal);
  writeFile(f, "abc");
  auto [r1, e1] = f->Open();
  ASSERT_FALSE(e1);
  EXPECT_EQ(f->Open().err, ErrFileOpen());
  ASSERT_FALSE(r1->Close());
  auto [r2, e2] = f->Open();
  ASSERT_FALSE(e2);
  EXPECT_EQ(r1->Close(), ErrClosed());
  char c;
  auto [n, rerr] = r2->Read(&c, 1);  // r2 is untouched by r1's second Close
  EXPECT_FALSE(rerr);
  EXPECT_EQ(n, 1u);
  // Two objects for one number are independent.
  auto [r3, e3] = st->GetFile(3, FileType::kJournal)->Open();
  EXPECT_FALSE(e3);
  ASSERT_FALSE(r2->Close());
  ASSERT_FALSE(r3->Close());
  ASSERT_FALSE(st->Close());
}

// Close with open handles must refuse (and keep the storage usable); after Close everything
// reports ErrClosed and Log writes nothing.
TEST_F(MemFixture, CloseLifecycle) {
  FilePtr f = st->GetFile(3, FileType::kJournal);
  writeFile(f, "abc");
  auto [r, err] = f->Open();
  ASSERT_FALSE(err);
  Error cerr = st->Close();
  ASSERT_TRUE(cerr);
  EXPECT_EQ(cerr.Text(), "leveldb/storage: cannot close, 1 files still open");
  EXPECT_FALSE(st->GetFiles(kTypeAll).err);
  ASSERT_FALSE(r->Close());
  ASSERT_FALSE(st->Close());
  EXPECT_EQ(st->Close(), ErrClosed());
  std::string log = fs->Contents(path("LOG"));
  EXPECT_NE(log.find("refuse to close, 1 files still open"), std::string::npos);
  st->Log("after close");
  EXPECT_EQ(fs->Contents(path("LOG")), log);
  EXPECT_EQ(f->Open().err, ErrClosed());
  EXPECT_EQ(f->Create().err, ErrClosed());
  EXPECT_EQ(f->Remove(), ErrClosed());
  EXPECT_EQ(st->GetFiles(kTypeAll).err, ErrClosed());
  EXPECT_EQ(st->GetManifest().err, ErrClosed());
  EXPECT_EQ(st->Lock().err, ErrClosed());
  EXPECT_EQ(st->SetManifest(*st->GetFile(1, FileType::kManifest)), ErrClosed());
  EXPECT_EQ(st->GetFile(4, FileType::kTable)->Num(), 4u);
}

// The in-process guard: one holder at a time, and a stale guard's release must not free the
// current holder's.
TEST_F(MemFixture, InProcessLock) {
  auto [l1, e1] = st->Lock();
  ASSERT_FALSE(e1);
  EXPECT_EQ(st->Lock().err, ErrLocked());
  l1->Release();
  auto [l2, e2] = st->Lock();
  ASSERT_FALSE(e2);
  l1->Release();  // stale
  EXPECT_EQ(st->Lock().err, ErrLocked());
  l2.reset();  // destroying the guard releases it
  EXPECT_FALSE(st->Lock().err);
}

// Tables under the older ".sst" name must open and be removable; listing must skip foreign
// names and list a table present under both names once.
TEST_F(MemFixture, ListingAndTableAlias) {
  for (const char* n : {"MANIFEST-000001", "000002.log", "000003.ldb", "000003.sst", "000007.sst",
                        "000004.tmp", "CURRENT", "5.log", "000006.log.bak", "MANIFEST-2.bak"}) {
    fs->Put(path(n), n);
  }
  auto [files, err] = st->GetFiles(5);
  ASSERT_FALSE(err);
  std::multiset<std::string> got;
  for (auto& f : files) got.insert(f->Info().String());
  EXPECT_EQ(got, (std::multiset<std::string>{"MANIFEST-000001", "000003.ldb", "000007.ldb"}));

  FilePtr t7 = st->GetFile(7, FileType::kTable);
  auto [r, oerr] = t7->Open();
  ASSERT_FALSE(oerr) << oerr.Text();
  char buf[16];
  auto [n, rerr] = r->ReadAt(buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n), "000007.sst");
  EXPECT_EQ(rerr, ErrEOF());
  ASSERT_FALSE(r->Close());
  EXPECT_FALSE(t7->Remove());
  EXPECT_FALSE(fs->Exists(path("000007.sst")));
  // Removing a missing file is an error, and foreign files are never touched.
  EXPECT_TRUE(IsNotExist(st->GetFile(8, FileType::kJournal)->Remove()));
  EXPECT_TRUE(fs->Exists(path("5.log")));
}

// File replace: renames the argument over the receiver; refuses foreign or open files.
TEST_F(MemFixture, Replace) {
  FilePtr tmp = st->GetFile(4, FileType::kTemp), t = st->GetFile(4, FileType::kTable);
  writeFile(tmp, "new");
  ASSERT_FALSE(t->Replace(*tmp));
  EXPECT_EQ(fs->Contents(path("000004.ldb")), "new");
  EXPECT_FALSE(fs->Exists(path("000004.tmp")));
  auto other = std::make_shared<MemFs>();
  auto [st2, err] = OpenFs("/other", other);
  ASSERT_FALSE(err);
  EXPECT_EQ(t->Replace(*st2->GetFile(1, FileType::kTemp)), ErrInvalidFile());
}

// The diary line format: zero-padded fields, truncated microseconds, the text as passed.
TEST(InfoLog, LineFormat) {
  std::tm t = {};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  std::string buf = "stale";
  internal::FormatLogLine(&buf, t, 42, "db@open opening");
  EXPECT_EQ(buf, "09:05:03.000042 db@open opening\n");
  t.tm_hour = 23;
  internal::FormatLogLine(&buf, t, 999999999 / 1000, "");
  EXPECT_EQ(buf, "23:05:03.999999 \n");
  t.tm_mon = 11;
  t.tm_mday = 5;
  t.tm_year = 2026 - 1900;
#ifdef _WIN32
  const std::string zone = platform::ZoneName(t);  // Windows' struct tm carries no zone name
#else
  t.tm_zone = "UTC";
  const std::string zone = "UTC";
#endif
  EXPECT_EQ(internal::DayHeader(t), "=============== Dec 5, 2026 (" + zone + ") ===============\n");
  struct {
    long v;
    int wid;
    const char* want;
  } itoa[] = {{0, 0, "0"}, {0, 1, "0"}, {0, 3, "000"}, {7, 2, "07"}, {12345, 2, "12345"}};
  for (auto& c : itoa) {
    std::string s;
    internal::Itoa(&s, c.v, c.wid);
    EXPECT_EQ(s, c.want);
  }
}

// Each open starts a new diary: the previous LOG becomes LOG.old (replacing an older one), and
// the first line is preceded by the day header.
TEST(InfoLog, RotationAndHeader) {
  testutil::TempDir dir;
  for (int round = 0; round < 3; round++) {
    auto [st, err] = OpenFile(dir.path());
    ASSERT_FALSE(err) << err.Text();
    st->Log("round " + std::to_string(round));
    ASSERT_FALSE(st->Close());
  }
  std::string log = testutil::ReadFileOrEmpty(dir.Join("LOG"));
  std::string old = testutil::ReadFileOrEmpty(dir.Join("LOG.old"));
  EXPECT_EQ(log.rfind("=============== ", 0), 0u) << log;
  EXPECT_NE(log.find(" round 2\n"), std::string::npos);
  EXPECT_NE(old.find(" round 1\n"), std::string::npos);
  EXPECT_EQ(old.find("round 0"), std::string::npos);
  // "HH:MM:SS.uuuuuu round 2\n" on the second line.
  std::string line = log.substr(log.find('\n') + 1);
  ASSERT_EQ(line.size(), 24u) << line;
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line[8], '.');
  EXPECT_EQ(line[15], ' ');
}

// A read-only storage that wrote anything (LOG, a completed CURRENT switch, a created, removed,
// renamed or kept file, a LOCK file) or that took the lock exclusively fails here.
TEST(ReadOnlyStorage, WritesNothingAndSharesTheLock) {
  auto fs = std::make_shared<MemFs>(1);
  {
    auto [st, err] = OpenFs("/db", fs);
    ASSERT_FALSE(err) << err.Text();
    FilePtr m = st->GetFile(3, FileType::kManifest);
    auto [w, cerr] = m->Create();
    ASSERT_FALSE(cerr) << cerr.Text();
    ASSERT_FALSE(w->Close());
    ASSERT_FALSE(st->SetManifest(*m));
    auto [j, jerr] = st->GetFile(4, FileType::kJournal)->Create();
    ASSERT_FALSE(jerr) << jerr.Text();
    ASSERT_FALSE(j->Close());
    ASSERT_FALSE(st->Close());
  }
  // A switch to manifest 5 that a crash interrupted: a writable open would complete it.
  auto [m5, m5err] = fs->Open("/db/MANIFEST-000005", OpenMode::kWriteExcl);
  ASSERT_FALSE(m5err) << m5err.Text();
  ASSERT_FALSE(m5->Close());
  fs->Put("/db/CURRENT.5", "MANIFEST-000005\n");
  const auto before = fs->Files();

  OpenOptions ro;
  ro.ReadOnly = true;
  auto [st, err] = OpenFs("/db", fs, ro);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(st->ReadOnly());
  EXPECT_FALSE(st->BesideWriter());
  auto [cur, merr] = st->GetManifest();
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(cur->Num(), 5u);
  FilePtr j = st->GetFile(4, FileType::kJournal);
  const std::pair<const char*, Error> writes[] = {
      {"Create", st->GetFile(9, FileType::kTable)->Create().err},
      {"Remove", j->Remove()},
      {"Replace", st->GetFile(8, FileType::kJournal)->Replace(*j)},
      {"SetManifest", st->SetManifest(*cur)},
      {"KeepLost", st->KeepLost(*j).err},
  };
  for (const auto& [what, werr] : writes) EXPECT_EQ(werr, ErrReadOnly()) << what;
  auto [r, rerr] = j->Open();
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_FALSE(r->Close());
  st->Log("nothing");

  // Readers share the lock; a writer is refused with the in-use error.
  auto [st2, err2] = OpenFs("/db", fs, ro);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_FALSE(st2->BesideWriter());
  auto [w, werr] = OpenFs("/db", fs);
  EXPECT_TRUE(IsInUse(werr)) << werr.Text();
  EXPECT_EQ(werr.Text(), "database is in use by another process: /db");
  ASSERT_FALSE(st2->Close());
  ASSERT_FALSE(st->Close());
  EXPECT_EQ(fs->Files(), before);

  // Beside a writer: no lock, and the storage says so.
  auto [wr, wrerr] = OpenFs("/db", fs);
  ASSERT_FALSE(wrerr) << wrerr.Text();
  auto [st3, err3] = OpenFs("/db", fs, ro);
  ASSERT_FALSE(err3) << err3.Text();
  EXPECT_TRUE(st3->BesideWriter());
  ASSERT_FALSE(st3->Close());
  ASSERT_FALSE(wr->Close());
}

#ifndef _WIN32
// The POSIX lock; windows_fs_test.cc has the Windows one's tests.
// The lock must exclude a second opener in this process and in another one, a failed opener's
// cleanup must not free the holder's lock (classic fcntl locks would be dropped by any close),
// and closing frees it.
TEST(Lock, ExcludesSecondOpener) {
  testutil::TempDir dir;
  auto [st, err] = OpenFile(dir.path());
  ASSERT_FALSE(err) << err.Text();
  auto [st2, err2] = OpenFile(dir.path());
  ASSERT_TRUE(err2);
  EXPECT_TRUE(IsInUse(err2)) << err2.Text();
  EXPECT_EQ(err2.Text(), "database is in use by another process: " + dir.path());
  // Another descriptor of LOCK opened and closed in this process leaves the lock in place.
  int fd = ::open(dir.Join("LOCK").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ::close(fd);

  auto child = [&]() {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("LEVELDB_LOCK_CHILD_DIR", dir.path().c_str(), 1);
      execl("/proc/self/exe", "storage_test", "--gtest_filter=LockChild.TryOpen", nullptr);
      _exit(99);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(child(), 3) << "the child must see the lock held";
  EXPECT_EQ(OpenFile(dir.path()).err ? 1 : 0, 1);
  ASSERT_FALSE(st->Close());
  EXPECT_EQ(child(), 4) << "the child must get the lock after Close";
  auto [st3, err3] = OpenFile(dir.path());
  EXPECT_FALSE(err3) << err3.Text();
  EXPECT_TRUE(std::filesystem::exists(dir.Join("LOCK")));
}

// Other programs that use this directory format lock LOCK with classic record locks
// (F_SETLK). Those and our lock must exclude each other both ways. Classic locks only conflict
// between processes, so the other side runs in a forked child (which only makes system calls).
TEST(Lock, ConflictsWithClassicRecordLocks) {
  testutil::TempDir dir;
  const std::string lock = dir.Join("LOCK");
  auto classicLock = [](int fd) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &fl);
  };
  {
    // While we hold the database, another process cannot take the classic lock.
    auto [st, err] = OpenFile(dir.path());
    ASSERT_FALSE(err) << err.Text();
    pid_t pid = fork();
    if (pid == 0) {
      int fd = ::open(lock.c_str(), O_RDWR);
      _exit(fd < 0 ? 2 : classicLock(fd) == -1 && (errno == EAGAIN || errno == EACCES) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_FALSE(st->Close());
  }
  // While another process holds the classic lock, the database does not open; once it lets go,
  // it does.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(lock.c_str(), O_RDWR);
    char c = fd >= 0 && classicLock(fd) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y') << "the child could not take the classic lock";
  auto [st2, err2] = OpenFile(dir.path());
  EXPECT_TRUE(err2) << "opened while another process held a classic lock on LOCK";
  (void)!::write(done[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  for (int p : {ready[0], ready[1], done[0], done[1]}) ::close(p);
  auto [st3, err3] = OpenFile(dir.path());
  EXPECT_FALSE(err3) << err3.Text();
}

// Run only as the child of Lock.ExcludesSecondOpener: exit 3 when locked out, 4 when opened.
TEST(LockChild, TryOpen) {
  const char* d = getenv("LEVELDB_LOCK_CHILD_DIR");
  if (!d) GTEST_SKIP() << "child helper";
  auto [st, err] = OpenFile(d);
  _exit(err ? 3 : 4);
}
#endif  // _WIN32

// Real files: data written, synced and read back through the POSIX layer, positional reads
// and sizes.
TEST(FileStorage, PosixReadWrite) {
  testutil::TempDir dir;
  auto [st, err] = OpenFile(dir.path() + "/a/b");
  ASSERT_FALSE(err) << err.Text();
  FilePtr f = st->GetFile(12, FileType::kJournal);
  auto [w, werr] = f->Create();
  ASSERT_FALSE(werr);
  ASSERT_FALSE(w->Write(std::string(100000, 'z')).err);
  ASSERT_FALSE(w->Sync());
  ASSERT_FALSE(w->Close());
  auto [r, rerr] = f->Open();
  ASSERT_FALSE(rerr);
  auto [size, serr] = r->Seek(0, SEEK_END);
  EXPECT_EQ(size, 100000);
  char buf[10];
  auto [n, aerr] = r->ReadAt(buf, 10, 99995);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(aerr, ErrEOF());
  ASSERT_FALSE(r->Close());
  FilePtr m = st->GetFile(3, FileType::kManifest);
  auto [mw, merr] = m->Create();
  ASSERT_FALSE(merr);
  ASSERT_FALSE(mw->Close());
  ASSERT_FALSE(st->SetManifest(*m));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.path() + "/a/b/CURRENT"), "MANIFEST-000003\n");
  auto [got, gerr] = st->GetManifest();
  ASSERT_FALSE(gerr);
  EXPECT_EQ(got->Num(), 3u);
  ASSERT_FALSE(st->Close());
}

// Catches a map that reaches past the end of its file (touching such a page raises SIGBUS) or
// that outlives nothing it needs: a table file mapped for more than it holds maps only what it
// holds, the bytes stay readable after the reader is closed, and a closed reader maps nothing.
// On Windows it catches a map at all.
TEST(FileStorage, MapCoversOnlyTheFile) {
  testutil::TempDir dir;
  auto [st, err] = OpenFile(dir.path());
  ASSERT_FALSE(err) << err.Text();
  FilePtr f = st->GetFile(5, FileType::kTable);
  auto [w, werr] = f->Create();
  ASSERT_FALSE(werr);
  std::string data(10000, 'q');
  data[9999] = 'z';
  ASSERT_FALSE(w->Write(data).err);
  ASSERT_FALSE(w->Close());
  auto [r, rerr] = f->Open();
  ASSERT_FALSE(rerr);
#ifdef _WIN32
  // The Windows file system maps nothing: a file with a mapped view cannot be deleted there,
  // and the engine deletes tables that a cached reader may still hold. Tables are then read by
  // position.
  EXPECT_FALSE(r->Map(10000));
  char last = 0;
  EXPECT_FALSE(r->ReadAt(&last, 1, 9999).err);
  EXPECT_EQ(last, 'z');
  ASSERT_FALSE(r->Close());
#else
  MappingPtr whole = r->Map(10000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Bytes(), data);
  MappingPtr more = r->Map(1 << 20);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->Bytes().size(), 10000u);
  MappingPtr less = r->Map(100);
  ASSERT_TRUE(less);
  EXPECT_EQ(less->Bytes(), data.substr(0, 100));
  ASSERT_FALSE(r->Close());
  EXPECT_EQ(whole->Bytes()[9999], 'z');
  EXPECT_FALSE(r->Map(10000));
#endif
  ASSERT_FALSE(st->Close());
}

// Storage operations from many threads must serialise on the storage (data races on the open
// count or the line buffer would garble LOG or miscount handles and refuse Close forever).
TEST(FileStorage, ConcurrentUse) {
  testutil::TempDir dir;
  auto [opened, err] = OpenFile(dir.path());
  ASSERT_FALSE(err);
  // A plain variable: clang before 16 cannot capture a structured binding in a lambda.
  auto& st = opened;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        st->Log("thread " + std::to_string(t));
        FilePtr f = st->GetFile(static_cast<uint64_t>(t * 100 + i), FileType::kJournal);
        auto [w, werr] = f->Create();
        if (werr) continue;
        (void)w->Write("x");
        (void)w->Close();
        (void)st->GetFiles(kTypeAll);
        (void)f->Remove();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(st->Close());
  std::string log = testutil::ReadFileOrEmpty(dir.Join("LOG"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 201);
}

// A new table, journal or manifest created over a file of the same name truncated live data
// (a table that only a lost manifest record named); a file kept for the repair could be
// replaced. Over both file systems: creating an existing file fails with EEXIST and leaves it
// as it was; KeepLost moves a file into "lost" under its name, never over a file there, and
// GetLostFiles lists what it holds.
TEST(FileStorage, NoFileIsCreatedOverAnother) {
  testutil::TempDir dir;
  auto mem = std::make_shared<MemFs>(3);
  struct Env {
    const char* name;
    std::shared_ptr<Fs> fs;
    std::string path;
    std::function<std::string(const std::string&)> read;
  };
  const Env envs[] = {
      {"system", SystemFs(), dir.path() + "/db",
       [](const std::string& p) { return testutil::ReadFileOrEmpty(p); }},
      {"memory", mem, "/db", [mem](const std::string& p) { return mem->Contents(p); }},
  };
  for (const Env& e : envs) {
    SCOPED_TRACE(e.name);
    auto [st, err] = OpenFs(e.path, e.fs);
    ASSERT_FALSE(err) << err.Text();
    for (FileType t : {FileType::kTable, FileType::kJournal, FileType::kManifest}) {
      FilePtr f = st->GetFile(24, t);
      auto [w, werr] = f->Create();
      ASSERT_FALSE(werr) << werr.Text();
      ASSERT_FALSE(w->Write("live data").err);
      ASSERT_FALSE(w->Close());
      auto [w2, cerr] = st->GetFile(24, t)->Create();
      EXPECT_TRUE(IsExist(cerr)) << cerr.Text();
      EXPECT_EQ(w2, nullptr);
      EXPECT_EQ(e.read(e.path + "/" + f->Info().String()), "live data");
    }
    auto [none, nerr] = st->GetLostFiles();
    ASSERT_FALSE(nerr) << nerr.Text();
    EXPECT_TRUE(none.empty());

    FilePtr j = st->GetFile(24, FileType::kJournal);
    auto [kept, kerr] = st->KeepLost(*j);
    ASSERT_FALSE(kerr) << kerr.Text();
    EXPECT_EQ(kept, "lost/000024.log");
    EXPECT_EQ(e.read(e.path + "/lost/000024.log"), "live data");
    EXPECT_EQ(e.read(e.path + "/000024.log"), "");
    // A second file of that name is never moved over the first.
    auto [w, werr] = j->Create();
    ASSERT_FALSE(werr) << werr.Text();
    ASSERT_FALSE(w->Write("other").err);
    ASSERT_FALSE(w->Close());
    auto [again, aerr] = st->KeepLost(*j);
    EXPECT_TRUE(IsExist(aerr)) << aerr.Text();
    EXPECT_EQ(e.read(e.path + "/lost/000024.log"), "live data");
    EXPECT_EQ(e.read(e.path + "/000024.log"), "other");
    auto [lost, lerr] = st->GetLostFiles();
    ASSERT_FALSE(lerr) << lerr.Text();
    EXPECT_EQ(lost, (std::vector<FileInfo>{FileInfo{FileType::kJournal, 24}}));
    // The folder is not a database file.
    auto [files, ferr] = st->GetFiles(kTypeAll);
    ASSERT_FALSE(ferr);
    EXPECT_EQ(files.size(), 3u);
    ASSERT_FALSE(st->Close());
  }
}

}  // namespace
}  // namespace leveldb::storage
