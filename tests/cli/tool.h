// Running the built leveldb program from a test: in a chosen working directory, with its
// standard output and error captured in files (or standard output sent to a given file such
// as /dev/full), optionally with a limit on the size of the files it writes. And the tests'
// own way to fill a database and read it back through the engine, beside the tool.
//
// The program is the one built beside the tests (LEVELDB_TOOL, compiled in) unless the
// environment names another: LEVELDB_TOOL=path, and LEVELDB_TOOL_LAUNCHER=command to start it
// with (for example the Windows build under `wine`).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/opt/options.h"

namespace leveldb::clitest {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << "writing " << path;
}

// `ascii` in UTF-16 or UTF-32 (`width` 2 or 4 bytes a character), little- or big-endian, after
// the byte-order mark of that encoding.
inline std::string WideText(std::string_view ascii, size_t width, bool bigEndian) {
  std::string s;
  const auto put = [&](uint32_t c) {
    for (size_t i = 0; i < width; i++) {
      const size_t shift = 8 * (bigEndian ? width - 1 - i : i);
      s.push_back(static_cast<char>((c >> shift) & 0xFF));
    }
  };
  put(0xFEFF);
  for (char c : ascii) put(static_cast<unsigned char>(c));
  return s;
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;     // exit status, -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  long maxRssKiB = 0;  // its peak resident memory
};

struct RunOptions {
  std::string cwd;            // working directory; empty for the test's own
  std::string stdoutTo;       // a file to send standard output to instead of capturing it
  long fileSizeLimit = -1;    // RLIMIT_FSIZE in bytes (writes past it fail with EFBIG), -1 none
  long memoryLimit = -1;      // RLIMIT_AS in bytes (allocations past it fail), -1 none
  std::vector<int> closeFds;  // descriptors (of 0, 1, 2) closed before the program starts
  std::vector<std::pair<std::string, std::string>> env;  // variables set for the program
  std::string stdinFrom;  // a file to read standard input from; empty for /dev/null
  std::string stderrTo;   // a file (such as a terminal) for standard error instead of a
                          // captured file
  // A command, with its arguments, that the program is started through (for example setpriv
  // to run it as another user); empty: started directly.
  std::vector<std::string> through;
};

// A started program. Standard output goes to outPath (unless redirected), standard error to
// errPath.
struct Child {
  pid_t pid = -1;
  std::string outPath, errPath;
};

// Starts the program with args; outPath and errPath receive its output.
inline Child Start(const std::vector<std::string>& args, const std::string& outPath,
                   const std::string& errPath, const RunOptions& o = {}) {
  std::vector<std::string> copies = args;
  std::string prog = LEVELDB_TOOL;
  const char* envProg = std::getenv("LEVELDB_TOOL");
  if (envProg && *envProg) prog = envProg;
  const char* envLauncher = std::getenv("LEVELDB_TOOL_LAUNCHER");
  std::string launcher = envLauncher ? envLauncher : "";
  std::vector<std::string> through = o.through;
  std::vector<char*> argv;
  for (std::string& a : through) argv.push_back(a.data());
  if (!launcher.empty()) argv.push_back(launcher.data());
  argv.push_back(prog.data());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outFile = o.stdoutTo.empty() ? outPath : o.stdoutTo;

  Child c{-1, outPath, errPath};
  c.pid = ::fork();
  if (c.pid == 0) {
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = o.stderrTo.empty() ? ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                 : ::open(o.stderrTo.c_str(), O_WRONLY | O_NOCTTY);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    const std::string in = o.stdinFrom.empty() ? "/dev/null" : o.stdinFrom;
    int inFd = ::open(in.c_str(), O_RDONLY);
    if (inFd < 0 || ::dup2(inFd, 0) < 0) ::_exit(127);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
    if (o.fileSizeLimit >= 0) {
      // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(o.fileSizeLimit);
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(127);
    }
    if (o.memoryLimit >= 0) {
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(o.memoryLimit);
      if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(127);
    }
    for (const auto& [name, value] : o.env) ::setenv(name.c_str(), value.c_str(), 1);
    for (int fd : o.closeFds) ::close(fd);
    // A ThreadSanitizer build would sleep a second at every exit; the tests start hundreds.
    std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
    ::setenv("TSAN_OPTIONS", (tsan + " atexit_sleep_ms=0").c_str(), 1);
    if (launcher.empty() && through.empty()) {
      ::execv(argv[0], argv.data());
    } else {
      ::execvp(argv[0], argv.data());
    }
    ::_exit(127);
  }
  if (c.pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  return c;
}

// Waits for the child and collects its output.
inline Outcome Finish(const Child& c) {
  Outcome o;
  if (c.pid < 0) return o;
  int ws = 0;
  struct rusage ru = {};
  while (::wait4(c.pid, &ws, 0, &ru) < 0 && errno == EINTR) {
  }
  o.maxRssKiB = ru.ru_maxrss;
  if (WIFEXITED(ws)) {
    o.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    o.signal = WTERMSIG(ws);
  }
  o.out = ReadAll(c.outPath);
  o.err = ReadAll(c.errPath);
  return o;
}

// Runs the program to its end; its output is captured in files under scratch.
inline Outcome Run(const std::vector<std::string>& args, const std::string& scratch,
                   const RunOptions& o = {}) {
  Outcome r = Finish(Start(args, scratch + "/stdout", scratch + "/stderr", o));
  if (r.signal != 0) ADD_FAILURE() << "program ended by signal " << r.signal;
  return r;
}

// Runs the program with its standard error on a pseudo-terminal, so that it behaves as it does
// for a user at a terminal; `err` of the outcome is every byte it wrote there. The terminal is
// in raw mode, so the bytes arrive as written (no line feed turned into CR LF).
inline Outcome RunOnTerminal(const std::vector<std::string>& args, const std::string& scratch,
                             RunOptions o = {}) {
  Outcome r;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    if (master >= 0) ::close(master);
    return r;
  }
  o.stderrTo = ::ptsname(master);
  // Held open by the test until the program has ended, so that reading the master never sees
  // the terminal hung up while the program starts.
  const int slave = ::open(o.stderrTo.c_str(), O_RDWR | O_NOCTTY);
  struct termios t;
  if (slave < 0 || ::tcgetattr(slave, &t) != 0) {
    ADD_FAILURE() << "opening " << o.stderrTo << ": " << std::strerror(errno);
    ::close(master);
    if (slave >= 0) ::close(slave);
    return r;
  }
  ::cfmakeraw(&t);
  (void)::tcsetattr(slave, TCSANOW, &t);

  const Child c = Start(args, scratch + "/stdout", scratch + "/stderr", o);
  std::string tty;
  char buf[4096];
  const auto drain = [&] {
    for (;;) {
      struct pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
      const ssize_t n = ::read(master, buf, sizeof(buf));
      if (n <= 0) return;
      tty.append(buf, static_cast<size_t>(n));
    }
  };
  int ws = 0;
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) drain();
    const pid_t done = ::waitpid(c.pid, &ws, WNOHANG);
    if (done == c.pid || (done < 0 && errno != EINTR)) break;
  }
  drain();
  ::close(slave);
  ::close(master);
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) ADD_FAILURE() << "program ended by signal " << WTERMSIG(ws);
  r.out = ReadAll(c.outPath);
  r.err = tty;
  return r;
}

// Copies a shared fixture's database (written by other software) into dst, so that opening it
// changes only the copy; false when the fixtures are not here (LEVELDB_FIXTURES names them).
inline bool copyFixture(const std::string& name, const std::string& dst) {
  namespace fs = std::filesystem;
  const char* root = std::getenv("LEVELDB_FIXTURES");
  fs::path src = fs::path(root ? root : "/work/shared/fixtures") / name / "db";
  if (!fs::exists(src)) return false;
  fs::create_directories(dst);
  for (const auto& e : fs::directory_iterator(src)) {
    fs::copy_file(e.path(), fs::path(dst) / e.path().filename());
    fs::permissions(fs::path(dst) / e.path().filename(),
                    fs::perms::owner_read | fs::perms::owner_write);
  }
  return true;
}

// ---- Databases filled and read through the engine ----

using Records = std::vector<std::pair<std::string, std::string>>;

// The key i of a numbered set: prefix and i with at least `digits` digits ("k00042").
inline std::string NumberedKey(const std::string& prefix, int digits, int i) {
  std::string n = std::to_string(i);
  if (n.size() < static_cast<size_t>(digits)) n.insert(0, digits - n.size(), '0');
  return prefix + n;
}

// n records, the key i being NumberedKey(prefix, digits, i) and its value value(i).
inline Records NumberedRecords(int n, const std::string& prefix, int digits,
                               const std::function<std::string(int)>& value) {
  Records out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out.emplace_back(NumberedKey(prefix, digits, i), value(i));
  return out;
}

struct FillOptions {
  int writeBuffer = 0;    // the memory table's size in bytes; 0 for the tool's default
  bool toTables = false;  // write the last memory table into a table before the close
};

// Stores the records, in order (a later record of a key overwrites an earlier one), into the
// database at db through the engine (it is made when missing) and closes it. The records of the
// last memory table stay in the journal for the next open to replay, unless `toTables`.
template <class R>
void FillDb(const std::string& db, const R& records, const FillOptions& f = {}) {
  opt::Options o;
  o.WriteBuffer = f.writeBuffer;
  auto [d, err] = OpenFile(db, &o);
  ASSERT_FALSE(err) << err.Text();
  for (const auto& [k, v] : records) {
    ASSERT_FALSE(d->Put(k, v)) << k;
  }
  if (f.toTables) {
    ASSERT_FALSE(d->FlushMemTable());
  }
  ASSERT_FALSE(d->Close());
}

// The records of a database, read through the engine rather than through the tool.
inline std::map<std::string, std::string> Contents(const std::string& db) {
  std::map<std::string, std::string> m;
  auto [d, err] = OpenFile(db, nullptr);
  EXPECT_FALSE(err) << err.Text();
  if (err) return m;
  iterator::IteratorPtr it = d->NewIterator(nullptr, nullptr);
  for (bool ok = it->First(); ok; ok = it->Next()) {
    m[std::string(it->Key())] = std::string(it->Value());
  }
  EXPECT_FALSE(it->GetError());
  it->Release();
  EXPECT_FALSE(d->Close());
  return m;
}

}  // namespace leveldb::clitest
