// End-to-end tests of the commands that only read: export and count write nothing in the
// database directory (also as a user who may not write there), run side by side, read beside a
// running import, and an import beside them gets the in-use error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "testutil/temp_dir.h"

namespace leveldb::clitest {
namespace {

namespace fs = std::filesystem;

const char* const kBesideWriter =
    "warning: database is in use by another process; reading the records as they were when it "
    "was opened\n";

// Every file under dir (relative name -> bytes): what a command that only reads must leave.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() ? ReadAll(e.path().string()) : "<dir>";
  }
  return out;
}

std::string lines(int from, int n, const char* prefix) {
  std::string s;
  char b[64];
  for (int i = from; i < from + n; i++) {
    std::snprintf(b, sizeof b, "%s%06d\tvalue-%d\n", prefix, i, i);
    s += b;
  }
  return s;
}

class ReadersTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.Join(name); }
  Outcome run(const std::vector<std::string>& args, const RunOptions& o = {}) {
    return clitest::Run(args, dir_.path(), o);
  }
  // A database holding data, imported (its records still in the journal).
  void makeDb(const std::string& db, const std::string& data) {
    WriteAll(db + ".data", data);
    ASSERT_EQ(run({"-create=" + db}).status, 0);
    Outcome o = run({"-import=" + db, "-data=" + db + ".data"});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  std::string inUse(const std::string& db) {
    return "Open db error due to database is in use by another process: " + db + "\n";
  }

  testutil::TempDir dir_;
};

// A database copied to a directory of mode 0555 with files 0444, read by a user who may not
// write there (root is not stopped by mode bits): export and count must give every record with
// status 0 where a command that writes (replaying the journal, a new manifest, LOG) failed.
TEST_F(ReadersTest, ReadOnlyDirectoryAsAnotherUser) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and /usr/bin/setpriv to run the tool as an unprivileged user";
  }
  const std::string db = path("db");
  const std::string data = lines(0, 2000, "k");
  makeDb(db, data);
  fs::permissions(dir_.path(), fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(db)) {
    fs::permissions(e.path(), fs::perms(e.is_directory() ? 0555 : 0444));
  }
  fs::permissions(db, fs::perms(0555));
  const auto before = snapshot(db);
  RunOptions nobody;
  nobody.through = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  Outcome e = run({"-export=" + db}, nobody);
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out, data);
  Outcome c = run({"-count=" + db}, nobody);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "2000\n");
  // A writer is refused there, which is what export and count did before.
  Outcome w = run({"-put=" + db, "-key=x", "-value=y"}, nobody);
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(snapshot(db), before);
  fs::permissions(db, fs::perms(0755));
}

// On a full file system (a small tmpfs filled up) export and count must give every record with
// status 0, where a command that writes fails for want of space.
TEST_F(ReadersTest, FullDisk) {
  const std::string mnt = path("full");
  fs::create_directory(mnt);
  if (::geteuid() != 0 || ::system(("mount -t tmpfs -o size=4m tmpfs " + mnt).c_str()) != 0) {
    GTEST_SKIP() << "needs root and leave to mount a tmpfs";
  }
  struct unmount {
    std::string at;
    ~unmount() {
      if (::system(("umount " + at).c_str()) != 0) ADD_FAILURE() << "umount " << at;
    }
  } guard{mnt};
  const std::string data = lines(0, 20000, "k");
  const std::string db = mnt + "/db";
  makeDb(db, data);
  // Fill what is left.
  {
    std::FILE* f = std::fopen((mnt + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  const auto before = snapshot(db);
  Outcome e = run({"-export=" + db});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out, data);
  Outcome c = run({"-count=" + db});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "20000\n");
  EXPECT_EQ(snapshot(db), before);
  // What export and count did before: an open that writes (replaying the journal into a
  // table) fails there.
  Outcome w = run({"-put=" + db, "-key=x", "-value=y"});
  EXPECT_EQ(w.status, 1);
}

// Two exports at once share the database; an import during an export is refused at once with
// the in-use message. The first export writes into a pipe that the test reads only at the end,
// so it holds the database open until then (its first byte proves it has opened it).
TEST_F(ReadersTest, ExportsTogetherImportRefused) {
  const std::string db = path("db");
  // More than the pipe and the output buffer hold, so the export waits for the reader.
  const std::string data = lines(0, 60000, "k");
  makeDb(db, data);
  const std::string fifo = path("export.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  RunOptions toFifo;
  toFifo.stdoutTo = fifo;
  Child first = Start({"-export=" + db}, path("e.out"), path("e.err"), toFifo);
  const int rfd = ::open(fifo.c_str(), O_RDONLY);  // meets the export's open for writing
  ASSERT_GE(rfd, 0) << std::strerror(errno);
  std::string got(1, '\0');
  ASSERT_EQ(::read(rfd, got.data(), 1), 1);

  Outcome second = run({"-export=" + db});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, data);
  WriteAll(path("more.tsv"), "x\t1\n");
  Outcome imp = run({"-import=" + db, "-data=" + path("more.tsv")});
  EXPECT_EQ(imp.status, 1);
  EXPECT_EQ(imp.err, inUse(db));

  char buf[65536];
  for (ssize_t n; (n = ::read(rfd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(rfd);
  Outcome o = Finish(first);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(got, data);
}

// Export and count during an import (a child reading its data from a pipe): status 0, the
// warning once, and the records the earlier data plus a prefix of the import's. While the
// import is stopped (SIGSTOP) they change no file; a second import is refused; the import then
// completes.
TEST_F(ReadersTest, ReadBesideAnImport) {
  const std::string db = path("db");
  const std::string earlier = lines(0, 100, "a");
  makeDb(db, earlier);
  const std::string fifo = path("data.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  Child imp = Start({"-import=" + db, "-data=" + fifo}, path("i.out"), path("i.err"));
  // The import opens the pipe only after it opened the database.
  std::FILE* w = std::fopen(fifo.c_str(), "w");
  ASSERT_NE(w, nullptr) << std::strerror(errno);
  // More than two of the import's sorted chunks (8 MiB of records and their index each, about
  // 110,000 of these lines): once the pipe took it all but its capacity, the import has
  // committed its first chunk, as handing over the second waited for it.
  const std::string first = lines(0, 240000, "n");
  ASSERT_EQ(std::fwrite(first.data(), 1, first.size(), w), first.size());
  ASSERT_EQ(std::fflush(w), 0);
  ASSERT_EQ(::kill(imp.pid, SIGSTOP), 0);
  int ws = 0;
  ASSERT_EQ(::waitpid(imp.pid, &ws, WUNTRACED), imp.pid);
  ASSERT_TRUE(WIFSTOPPED(ws));

  const auto before = snapshot(db);
  Outcome e = run({"-export=" + db});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, kBesideWriter);
  // The earlier records, then the import's first records in order.
  ASSERT_EQ(e.out.compare(0, earlier.size(), earlier), 0);
  const std::string rest = e.out.substr(earlier.size());
  EXPECT_GT(rest.size(), 0u);
  EXPECT_EQ(first.compare(0, rest.size(), rest), 0) << "not a prefix of the import's records";
  Outcome c = run({"-count=" + db});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, kBesideWriter);
  EXPECT_EQ(c.out, std::to_string(std::count(e.out.begin(), e.out.end(), '\n')) + "\n");
  WriteAll(path("other.tsv"), "x\t1\n");
  Outcome second = run({"-import=" + db, "-data=" + path("other.tsv")});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, inUse(db));
  EXPECT_EQ(snapshot(db), before) << "a file changed while the import was stopped";

  ASSERT_EQ(::kill(imp.pid, SIGCONT), 0);
  const std::string last = lines(240000, 1000, "n");
  ASSERT_EQ(std::fwrite(last.data(), 1, last.size(), w), last.size());
  std::fclose(w);
  Outcome done = Finish(imp);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  Outcome all = run({"-count=" + db});
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.out, "241100\n");
}

}  // namespace
}  // namespace leveldb::clitest
