// Tests of the Windows file system layer (windows_fs.cc), run under Wine by make windows-test.
// On other platforms this file is empty.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "leveldb/errors/errors.h"
#include "leveldb/storage/fs.h"
#include "leveldb/storage/storage.h"
#include "leveldb/storage/windows_path.h"
#include "testutil/temp_dir.h"

namespace leveldb::storage {
namespace {

void writeFile(Fs& fs, const std::string& path, const std::string& data) {
  auto [w, err] = fs.Open(path, OpenMode::kWriteTrunc);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(w->Write(data).err);
  ASSERT_FALSE(w->Sync());
  ASSERT_FALSE(w->Close());
}

std::string readAll(Fs& fs, const std::string& path) {
  auto [r, err] = fs.Open(path, OpenMode::kRead);
  if (err) return "<" + err.Text() + ">";
  std::string out;
  char buf[64];
  for (;;) {
    auto [n, rerr] = r->Read(buf, sizeof buf);
    out.append(buf, n);
    if (rerr) break;
  }
  return out;
}

// Runs this test program again as a child that only opens the database dir (the test
// WindowsLockChild.TryOpen) and returns its exit status: 3 when locked out, 4 when it opened.
int childOpen(const std::string& dir) {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return -1;
  std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" --gtest_filter=WindowsLockChild.TryOpen";
  ::SetEnvironmentVariableW(L"LEVELDB_LOCK_CHILD_DIR", WidePath(dir, "env").value.c_str());
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  BOOL ok =
      ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(L"LEVELDB_LOCK_CHILD_DIR", nullptr);
  if (!ok) return -1;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

// The LockFileEx lock must refuse a second opener in this process and in another process with
// the in-use error (as on POSIX), and closing the first must let either in.
TEST(WindowsFs, LockExcludesSecondOpener) {
  testutil::TempDir dir;
  auto [st, err] = OpenFile(dir.path());
  ASSERT_FALSE(err) << err.Text();
  auto [st2, err2] = OpenFile(dir.path());
  ASSERT_TRUE(err2);
  EXPECT_TRUE(IsInUse(err2)) << err2.Text();
  EXPECT_EQ(err2.Text(), "database is in use by another process: " + dir.path());
  EXPECT_EQ(childOpen(dir.path()), 3) << "the child must see the lock held";
  ASSERT_FALSE(st->Close());
  EXPECT_EQ(childOpen(dir.path()), 4) << "the child must get the lock after Close";
  auto [st3, err3] = OpenFile(dir.path());
  EXPECT_FALSE(err3) << err3.Text();
}

// Run only as the child of WindowsFs.LockExcludesSecondOpener.
TEST(WindowsLockChild, TryOpen) {
  const char* d = std::getenv("LEVELDB_LOCK_CHILD_DIR");
  if (!d) GTEST_SKIP() << "child helper";
  auto [st, err] = OpenFile(d);
  std::_Exit(err ? 3 : 4);
}

// The engine deletes tables that readers still have open (an obsolete table under a running
// iterator) and renames files it has open: without FILE_SHARE_DELETE on every open, Windows
// refuses both. A rename replaces an existing target (a closed CURRENT).
TEST(WindowsFs, RemoveAndRenameWhileOpen) {
  testutil::TempDir dir;
  auto fs = WindowsFs();
  const std::string a = dir.Join("000005.ldb"), b = dir.Join("CURRENT.7"), c = dir.Join("CURRENT");
  writeFile(*fs, a, "table bytes");
  writeFile(*fs, b, "MANIFEST-000007\n");
  writeFile(*fs, c, "MANIFEST-000003\n");

  auto [ra, aerr] = fs->Open(a, OpenMode::kRead);
  ASSERT_FALSE(aerr) << aerr.Text();
  auto [rb, berr] = fs->Open(b, OpenMode::kRead);
  ASSERT_FALSE(berr) << berr.Text();

  EXPECT_FALSE(fs->Remove(a)) << "remove of an open table";
  EXPECT_FALSE(fs->Rename(b, c)) << "rename of an open file over a closed one";
  // The open handles still read what they opened.
  char buf[32];
  auto [n, rerr] = ra->ReadAt(buf, 5, 0);
  EXPECT_EQ(std::string(buf, n), "table");
  auto [m, merr] = rb->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, m), "MANIFEST-000007\n");
  ASSERT_FALSE(ra->Close());
  ASSERT_FALSE(rb->Close());
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_EQ(readAll(*fs, c), "MANIFEST-000007\n");
}

// A positional read must leave the stream position alone (pread's contract), or a reader that
// mixes ReadAt with Read would skip or repeat bytes.
TEST(WindowsFs, ReadAtKeepsTheStreamPosition) {
  testutil::TempDir dir;
  auto fs = WindowsFs();
  writeFile(*fs, dir.Join("f"), "0123456789");
  auto [r, err] = fs->Open(dir.Join("f"), OpenMode::kRead);
  ASSERT_FALSE(err) << err.Text();
  char buf[16];
  auto [n1, e1] = r->Read(buf, 3);
  EXPECT_EQ(std::string(buf, n1), "012");
  auto [n2, e2] = r->ReadAt(buf, 5, 7);
  EXPECT_EQ(std::string(buf, n2), "789");
  EXPECT_EQ(e2, ErrEOF());
  auto [n3, e3] = r->Read(buf, 3);
  EXPECT_EQ(std::string(buf, n3), "345");
  auto [pos, serr] = r->Seek(-2, SEEK_END);
  EXPECT_EQ(pos, 8);
  auto [n4, e4] = r->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n4), "89");
  auto [n5, e5] = r->Read(buf, sizeof buf);
  EXPECT_EQ(n5, 0u);
  EXPECT_EQ(e5, ErrEOF());
}

// Paths are UTF-8 and reach the wide API unchanged: a database under a non-ASCII name is made
// where the name says and lists its files; bytes that are not UTF-8 are refused, not mangled.
TEST(WindowsFs, Utf8Paths) {
  testutil::TempDir dir;
  const std::string name = "d\xc3\xbc-\xd0\xb4\xd0\xb1-\xe2\x82\xac";  // "dü-дб-€"
  const std::string db = dir.path() + "/" + name + "/sub";
  auto [st, err] = OpenFile(db);
  ASSERT_FALSE(err) << err.Text();
  FilePtr f = st->GetFile(9, FileType::kJournal);
  auto [w, werr] = f->Create();
  ASSERT_FALSE(werr) << werr.Text();
  ASSERT_FALSE(w->Close());
  auto [files, lerr] = st->GetFiles(kTypeAll);
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->Num(), 9u);
  ASSERT_FALSE(st->Close());
  const std::wstring wide = std::wstring(L"d\u00fc-\u0434\u0431-\u20ac");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(WidePath(dir.path(), "t").value) /
                                      wide / L"sub" / L"000009.log"));
  auto [l, lerr2] = WindowsFs()->List(dir.path());
  ASSERT_FALSE(lerr2);
  ASSERT_EQ(l.names.size(), 1u);
  EXPECT_EQ(l.names[0], name);

  auto [bad, berr] = OpenFile(dir.path() + "/\xff\xfe");
  ASSERT_TRUE(berr);
  auto* os = errors::As<ErrOS>(berr);
  ASSERT_NE(os, nullptr) << berr.Text();
  EXPECT_EQ(os->Errno(), EILSEQ);
}

// Missing files and folders read as "does not exist", as on POSIX (the storage's fallback from
// .ldb to .sst and the tool's messages depend on it).
TEST(WindowsFs, MissingIsNotExist) {
  testutil::TempDir dir;
  auto fs = WindowsFs();
  for (const std::string& p : {dir.Join("nofile"), dir.Join("nodir/file")}) {
    SCOPED_TRACE(p);
    auto [f, err] = fs->Open(p, OpenMode::kRead);
    EXPECT_TRUE(IsNotExist(err)) << err.Text();
    EXPECT_TRUE(IsNotExist(fs->Remove(p)));
  }
}

}  // namespace
}  // namespace leveldb::storage

#endif  // _WIN32
