// Power cuts and killed processes: after a crash at any point of a write workload (with
// rotations, flushes and compactions running), and after a crash in the middle of the
// recovery from one, the database reopens with every acknowledged synced write.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/db/db_testutil.h"
#include "leveldb/db/history_testutil.h"
#include "testutil/temp_dir.h"

namespace leveldb {
namespace {

using dbhist::Durability;
using dbhist::History;
using dbhist::KV;
using dbhist::PlannedWrite;

// Tiny tables and level budgets, so that the workloads below reach several levels and
// compactions of disjoint levels run side by side. workers: CompactionWorkers (0: default).
opt::Options crashOptions(int workers = 0) {
  opt::Options o;
  o.WriteBuffer = 6 << 10;
  o.CompactionTableSize = 4 << 10;
  o.CompactionL0Trigger = 2;
  o.CompactionTotalSize = 4 << 10;
  o.CompactionTotalSizeMultiplier = 2;
  o.CompactionWorkers = workers;
  return o;
}

// Table compactions that started while another was in flight, by the info log.
int parallelIn(const std::string& log) {
  return dbtest::countLines(log, "table@compaction parallel");
}

// Mutating operations on engine files so far; each successful one records a snapshot. Failed
// ones (a table removal also tries the file's older name) are counted without a snapshot, so
// this may run a little ahead of the snapshots, which only makes the checks more lenient.
int recordedOps(const testutil::MemFs& fs) {
  using testutil::Op;
  return fs.Count(Op::kCreate) + fs.Count(Op::kWrite) + fs.Count(Op::kSync) +
         fs.Count(Op::kRename) + fs.Count(Op::kRemove) + fs.Count(Op::kSyncDir);
}

// Opens the image (all of it durable) in a new MemFs and returns what the database shows.
struct reopened {
  Error err;
  KV kv;
  std::string log;
};
reopened openImage(const std::map<std::string, std::string>& image, uint64_t seed,
                   bool recording = false, std::vector<testutil::MemFs::Snapshot>* snaps = nullptr,
                   int workers = 0) {
  dbtest::memDatabase m;
  m.fs = std::make_shared<testutil::MemFs>(seed);
  m.fs->Restore(image);
  m.fs->SetRecording(recording);
  m.o = crashOptions(workers);
  reopened r;
  r.err = m.open();
  if (!r.err) {
    auto [kv, err] = dbhist::scanAll(m.db.get());
    r.kv = kv;
    r.err = err;
    if (!err) {
      dbtest::expectUniqueSeqs(m.db.get());
      for (const dbtest::rawRec& rec : dbtest::rawRecords(m.db.get())) {
        EXPECT_LE(rec.seq, dbTestPeer::core(m.db)->getSeq())
            << "a record above the database's sequence";
      }
    }
    Error cerr = m.close();
    if (!r.err) r.err = cerr;
  }
  r.log = m.fs->Contents("/db/LOG");
  if (snaps) *snaps = m.fs->Snapshots();
  return r;
}

std::string listing(const std::map<std::string, std::string>& image) {
  std::string out;
  for (const auto& [p, c] : image) out += util::Sprintf(" %s(%zu)", p.c_str(), c.size());
  return out;
}

// The outcome of one recorded workload: its writes and, for each, how many file operations
// had been recorded when its writer was told success.
struct recordedRun {
  History h;
  std::vector<int> ackedAt;
  std::vector<testutil::MemFs::Snapshot> snaps;
  int parallel = 0;  // compactions started beside another
  // A write must survive a power cut at snapshot j when it was synced and acknowledged
  // before the operation after snapshot j (its sync is then among the first j+1 operations).
  bool mustSurvive(int w, int j) const { return h.acked(w) && h.synced(w) && ackedAt[w] - 1 <= j; }
};

recordedRun recordWorkload(uint64_t seed, int writes, int workers = 0) {
  recordedRun run;
  auto fs = std::make_shared<testutil::MemFs>(seed);
  fs->SetRecording(true);
  dbtest::memDatabase m;
  m.fs = fs;
  m.o = crashOptions(workers);
  EXPECT_FALSE(m.open());
  std::mt19937_64 rng(seed);
  for (int i = 0; i < writes && m.db; i++) {
    PlannedWrite pw = dbhist::planWrite(rng, i, 30, 2, "k", 15);
    int w = run.h.add(pw);
    Error err = dbhist::applyWrite(m.db.get(), pw);
    EXPECT_FALSE(err) << err.Text();
    run.h.done(w, !err);
    run.ackedAt.push_back(recordedOps(*fs));
    if (i % 40 == 39 && m.db) {
      EXPECT_FALSE(m.db->CompactRange(util::Range{}));
    }
  }
  EXPECT_FALSE(m.close());
  run.parallel = parallelIn(m.infoLog());
  run.snaps = fs->Snapshots();
  EXPECT_LE(static_cast<int>(run.snaps.size()), recordedOps(*fs));
  return run;
}

// A power cut after any single file operation of a synced-write workload (with rotations,
// flushes, automatic compactions and CompactRange) loses an
// acknowledged synced write, brings back an overwritten value, or leaves a database that does
// not open: every recorded durable image is opened and checked.
TEST(DBCrash, EveryPowerCutPoint) {
  dbhist::Watchdog dog(std::chrono::seconds(60));
  const int stride = dbtest::kScale > 1 && !dbhist::soak() ? 4 : 1;
  // With 1, 2 and 4 sub-range workers; tiny level budgets let compactions of disjoint levels
  // run side by side.
  for (int workers : {1, 2, 4}) {
    int parallel = 0;
    for (uint64_t seed : dbhist::seeds({3, 4})) {
      recordedRun run = recordWorkload(seed, dbhist::soak() ? 600 : 120, workers);
      ASSERT_FALSE(HasFailure());
      parallel += run.parallel;
      int checked = 0;
      for (int j = 0; j < static_cast<int>(run.snaps.size()); j += stride) {
        const auto& snap = run.snaps[j];
        std::string label =
            util::Sprintf("seed %llu, %d workers, power cut after operation %d: %s",
                          static_cast<unsigned long long>(seed), workers, j + 1, snap.op.c_str());
        SCOPED_TRACE(label);
        dog.step(label);
        reopened r = openImage(snap.durable, seed + j, false, nullptr, workers);
        if (r.err && errors::IsCorrupted(r.err) && !snap.durable.count("/db/CURRENT") &&
            run.ackedAt.front() - 1 > j) {
          // Cut while the database was being created (its manifest written, CURRENT not yet):
          // such a directory is refused as corrupted rather than taken for an empty one.
          continue;
        }
        ASSERT_FALSE(r.err) << r.err.Text() << "\nfiles:" << listing(snap.durable) << "\n" << r.log;
        std::string problem = run.h.checkWith(r.kv, [&](int w) { return run.mustSurvive(w, j); });
        ASSERT_TRUE(problem.empty()) << problem << "\nfiles:" << listing(snap.durable) << "\n"
                                     << r.log;
        checked++;
      }
      EXPECT_GT(checked, 100 / stride);
    }
    // Printed, not asserted: on this short workload a compaction starts beside another only
    // now and then (the model test asserts that it happens).
    std::printf("%d workers: %d compactions beside another\n", workers, parallel);
  }
}

// A second power cut in the middle of the recovery from the first (while it writes the
// replayed journal to a table, commits the manifest, switches CURRENT and removes the old
// journal) loses data or changes what the database holds: every image of the recovery must
// reopen to exactly what the completed recovery shows.
TEST(DBCrash, PowerCutDuringRecovery) {
  dbhist::Watchdog dog(std::chrono::seconds(60));
  for (uint64_t seed : dbhist::seeds({7})) {
    recordedRun run = recordWorkload(seed, 80);
    ASSERT_FALSE(HasFailure());
    const int n = static_cast<int>(run.snaps.size());
    std::vector<int> points;
    const int spread = dbtest::kScale > 1 ? 5 : 12;
    for (int i = 1; i <= spread; i++) points.push_back(n * i / (spread + 1));
    for (int j = 0; j < n && static_cast<int>(points.size()) < 2 * spread; j++) {
      // Images right after a manifest switch or a journal removal are the delicate ones.
      const std::string& op = run.snaps[j].op;
      if ((op.find("rename") == 0 || op.find("remove") == 0) && j % 2 == 0) points.push_back(j);
    }
    for (int j : points) {
      std::string label =
          util::Sprintf("seed %llu, first cut after operation %d (%s)",
                        static_cast<unsigned long long>(seed), j + 1, run.snaps[j].op.c_str());
      SCOPED_TRACE(label);
      dog.step(label);
      std::vector<testutil::MemFs::Snapshot> rsnaps;
      reopened first = openImage(run.snaps[j].durable, seed, true, &rsnaps);
      ASSERT_FALSE(first.err) << first.err.Text() << "\n" << first.log;
      std::string problem = run.h.checkWith(first.kv, [&](int w) { return run.mustSurvive(w, j); });
      ASSERT_TRUE(problem.empty()) << problem;
      for (int k = 0; k < static_cast<int>(rsnaps.size()); k++) {
        SCOPED_TRACE(util::Sprintf("second cut after recovery operation %d: %s", k + 1,
                                   rsnaps[k].op.c_str()));
        reopened second = openImage(rsnaps[k].durable, seed + k);
        ASSERT_FALSE(second.err) << second.err.Text() << "\nfiles:" << listing(rsnaps[k].durable)
                                 << "\n"
                                 << second.log;
        ASSERT_EQ(second.kv, first.kv) << "files:" << listing(rsnaps[k].durable) << "\n"
                                       << second.log;
      }
    }
  }
}

// A power cut under a running process: from now on every file operation fails, so the
// process cannot act on the files after the cut (it is dead in a real power cut), then the
// unsynced data is dropped or torn. The caller closes the old handles, then clears the faults.
void powerCut(testutil::MemFs& fs) {
  using testutil::Op;
  for (Op op : {Op::kCreate, Op::kWrite, Op::kSync, Op::kRename, Op::kRemove, Op::kSyncDir}) {
    fs.FailNth(op, 1, "", /*sticky=*/true);
  }
  fs.Crash();
}

// A synced write made only its own journal durable: writes acknowledged before a journal
// switch stayed unsynced in the old journal, and a power cut before its memory table was
// flushed kept the synced write and lost the earlier ones; Close left the journal it closed
// unsynced. The table flush is kept failing so that the cut comes before it.
TEST(DBCrash, SyncedWriteCoversEarlierJournals) {
  struct Case {
    const char* name;
    bool closeBeforeCut;  // unsynced writes only, then Close, then the cut
  } cases[] = {{"synced write after a journal switch", false},
               {"close of a journal with unsynced writes", true}};
  const std::string big(40 << 10, 'b');
  for (const Case& c : cases) {
    for (uint64_t seed = 1; seed <= 20; seed++) {
      SCOPED_TRACE(util::Sprintf("%s, seed %llu", c.name, static_cast<unsigned long long>(seed)));
      dbtest::memDatabase m;
      m.fs = std::make_shared<testutil::MemFs>(seed);
      m.o.WriteBuffer = 64 << 10;
      ASSERT_FALSE(m.open());
      m.fs->FailNth(testutil::Op::kCreate, 1, ".ldb", /*sticky=*/true);
      DB* db = m.db.get();
      ASSERT_FALSE(db->Put("big1", big));
      ASSERT_FALSE(db->Put("k1", "v1"));
      ASSERT_FALSE(db->Put("big2", big));  // the memory table is full: a new journal
      ASSERT_TRUE(dbTestPeer::core(db)->mems().hasFrozenMem());
      opt::WriteOptions wo;
      wo.Sync = !c.closeBeforeCut;
      ASSERT_FALSE(db->Put("k2", "v2", &wo));
      if (c.closeBeforeCut) {
        // Close may hand on the failed table creation; the journal's sync must not fail.
        Error err = db->Close();
        EXPECT_TRUE(!err || err.Text().find(".ldb") != std::string::npos) << err.Text();
        ASSERT_TRUE(dbTestPeer::core(db)->mems().hasFrozenMem())
            << "the flush was to fail until the cut";
      }
      powerCut(*m.fs);
      m.crash();
      m.fs->ClearFaults();
      ASSERT_FALSE(m.open()) << m.infoLog();
      EXPECT_EQ(dbtest::scan(m.db.get()),
                (KV{{"big1", big}, {"big2", big}, {"k1", "v1"}, {"k2", "v2"}}));
    }
  }
}

// How a cut under running writers strikes.
enum class cutKind {
  // A power cut: nothing works from the cut on, the unsynced data is dropped or torn.
  kPowerCut,
  // Every open file fails (EIO) while new files still work and the process goes on; after the
  // close a power cut drops whatever it left unsynced.
  kFailedOpenFiles,
};

// Cuts at random moments (torn unsynced tails included) while four writers issue synced and
// unsynced writes: after each cut every acknowledged synced write of every writer is found,
// and the writers go on after the reopen; three cuts in a row per round.
void cutsWithWriters(cutKind kind, int workers) {
  dbhist::Watchdog dog(std::chrono::seconds(60));
  const int rounds = dbhist::soak() ? 200 : 12 / dbtest::kScale + 2;
  int parallel = 0;
  for (uint64_t seed : dbhist::seeds({101})) {
    std::mt19937_64 master(seed);
    for (int round = 0; round < rounds; round++) {
      uint64_t rseed = master();
      dbtest::memDatabase m;
      m.fs = std::make_shared<testutil::MemFs>(rseed);
      m.o = crashOptions(workers);
      ASSERT_FALSE(m.open());
      const int writers = 4;
      std::vector<History> hist(writers);
      std::vector<std::mt19937_64> rngs;
      for (int t = 0; t < writers; t++) rngs.emplace_back(rseed + t);
      for (int cut = 0; cut < 3; cut++) {
        std::string label = util::Sprintf("seed %llu round %d (round seed %llu) cut %d, %d workers",
                                          static_cast<unsigned long long>(seed), round,
                                          static_cast<unsigned long long>(rseed), cut, workers);
        SCOPED_TRACE(label);
        dog.step(label);
        std::atomic<int> acked{0};
        std::vector<std::thread> ts;
        DB* db = m.db.get();
        for (int t = 0; t < writers; t++) {
          ts.emplace_back([&, t] {
            std::string prefix = util::Sprintf("t%d-", t);
            for (int i = 0; i < 5000; i++) {
              PlannedWrite pw = dbhist::planWrite(rngs[t], hist[t].size(), 25, 2, prefix, 20);
              int w = hist[t].add(pw);
              Error err = dbhist::applyWrite(db, pw);
              hist[t].done(w, !err);
              if (err) return;
              acked++;
            }
          });
        }
        std::mt19937_64 r(rseed + cut);
        int wantAcks = 5 + static_cast<int>(r() % 150);
        while (acked.load() < wantAcks) std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 2000));
        std::string logBefore = m.infoLog();
        parallel += parallelIn(logBefore);
        if (kind == cutKind::kPowerCut) {
          powerCut(*m.fs);  // the writers now fail and stop
        } else {
          m.fs->FailOpenHandles();  // the writers go on until the database refuses writes
        }
        for (auto& t : ts) t.join();
        (void)m.db->Close();
        m.db.reset();
        (void)m.st->Close();
        m.st.reset();
        if (kind == cutKind::kPowerCut) {
          m.fs->ClearFaults();
        } else {
          m.fs->Crash();
        }
        Error err = m.open();
        ASSERT_FALSE(err) << err.Text() << "\n" << m.infoLog();
        auto [got, serr] = dbhist::scanAll(m.db.get());
        ASSERT_FALSE(serr) << serr.Text();
        for (int t = 0; t < writers; t++) {
          std::string problem =
              hist[t].check(dbhist::withPrefix(got, util::Sprintf("t%d-", t)), Durability::kSynced);
          ASSERT_TRUE(problem.empty())
              << "writer " << t << ": " << problem << "\nlog before the cut:\n"
              << logBefore << "\nlog of the reopen:\n"
              << m.infoLog();
        }
        dbtest::expectUniqueSeqs(m.db.get());
        dbtest::expectLevelsSorted(m.db.get());
      }
    }
  }
  std::printf("%d workers: %d compactions beside another\n", workers, parallel);
}

TEST(DBCrash, RandomPowerCutsWithWriters) {
  for (int workers : {1, 2, 4}) cutsWithWriters(cutKind::kPowerCut, workers);
}

// I/O errors on every open file (journal, manifest, tables being written) while new files
// still work: the writers that go on may be acknowledged only for writes that reached a
// journal whose data and name are durable, and no error path removes or forgets a journal or
// table the durable manifest still needs.
TEST(DBCrash, FailedOpenFilesWithWriters) {
  for (int workers : {1, 2, 4}) cutsWithWriters(cutKind::kFailedOpenFiles, workers);
}

// ---- A killed process on a real directory ----
#ifndef _WIN32  // the child is started with fork and exec, and killed with a signal

// The writes of the killed-process test, the same in the parent and in every child.
std::vector<PlannedWrite> killPlan(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<PlannedWrite> plan;
  for (int i = 0; i < 60000; i++) plan.push_back(dbhist::planWrite(rng, i, 50, 3, "k", 40));
  return plan;
}

// What a child reports after each acknowledged write: the write's index.
struct ackMsg {
  int32_t w;
};

// The child of DBCrash.KilledProcess, started by the parent as a new process running only
// this test (a fork alone would copy a multi-threaded process, whose clock thread the child
// would lack). LEVELDB_KILL_CHILD holds "dir|seed|first write|report fd". Opens the database,
// applies the plan from the first write on and reports each acknowledged write until killed.
TEST(DBCrash, DISABLED_KilledProcessChild) {
  const char* childArgs = std::getenv("LEVELDB_KILL_CHILD");
  if (!childArgs) GTEST_SKIP() << "run by DBCrash.KilledProcess only";
  char dir[4096];
  unsigned long long seed = 0;
  int from = 0, fd = -1;
  if (std::sscanf(childArgs, "%4095[^|]|%llu|%d|%d", dir, &seed, &from, &fd) != 4) _exit(2);
  std::vector<PlannedWrite> plan = killPlan(seed);
  opt::Options o = crashOptions();
  o.WriteBuffer = 16 << 10;
  auto [db, err] = OpenFile(dir, &o);
  if (err) _exit(3);
  for (int i = from; i < static_cast<int>(plan.size()); i++) {
    if (dbhist::applyWrite(db.get(), plan[i])) _exit(4);
    ackMsg m{i};
    if (write(fd, &m, sizeof m) != sizeof m) _exit(5);
  }
  _exit(6);  // ran out of plan before the kill
}

// Starts the child process; returns its pid and the read end of its report pipe.
std::pair<pid_t, int> startChild(const std::string& dir, uint64_t seed, int from) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {-1, -1};
  self[n] = 0;
  // Everything the child needs is built before the fork: after it, only exec.
  std::string env = util::Sprintf("LEVELDB_KILL_CHILD=%s|%llu|%d|%d", dir.c_str(),
                                  static_cast<unsigned long long>(seed), from, fds[1]);
  std::vector<std::string> envs = {env};
  for (char** e = environ; *e; e++) {
    if (std::strncmp(*e, "LEVELDB_KILL_CHILD=", 19) != 0) envs.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = self, a1 = "--gtest_filter=DBCrash.DISABLED_KilledProcessChild",
              a2 = "--gtest_also_run_disabled_tests";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    execve(self, argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
}

// A process killed with SIGKILL at a random moment while writing (journal appends, rotations,
// flushes, compactions, manifest switches) leaves a directory that does not open, or loses a
// write it acknowledged before an acknowledged synced write: the parent kills the child,
// reopens the directory, checks it, and lets the next child carry on; several kills per run.
TEST(DBCrash, KilledProcess) {
  const int kills = dbhist::soak() ? 100 : dbtest::kScale > 1 ? 3 : 6;
  for (uint64_t seed : dbhist::seeds({2027})) {
    SCOPED_TRACE(util::Sprintf("seed %llu", static_cast<unsigned long long>(seed)));
    testutil::TempDir dir;
    std::mt19937_64 rng(seed + 1);
    std::vector<PlannedWrite> plan = killPlan(seed);
    History h;
    int next = 0;  // the first write the next child issues
    for (int kill = 0; kill < kills; kill++) {
      SCOPED_TRACE(util::Sprintf("kill %d, child starts at write %d", kill, next));
      auto [pid, rfd] = startChild(dir.path(), seed, next);
      ASSERT_GT(pid, 0) << "cannot start the child";
      struct reaper {  // the child never outlives a failed assertion
        pid_t pid;
        int fd;
        ~reaper() {
          if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
          }
          close(fd);
        }
      } child{pid, rfd};
      // The child's writes are issued in plan order; the ones it reports were acknowledged.
      int wantAcks = 20 + static_cast<int>(rng() % 400);
      int acks = 0, last = next - 1;
      while (acks < wantAcks) {
        pollfd p{rfd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 30000), 0) << "the child stopped reporting";
        ackMsg m;
        ssize_t n = read(rfd, &m, sizeof m);
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof m)) << "the child ended early";
        ASSERT_EQ(m.w, last + 1);
        last = m.w;
        acks++;
      }
      usleep(static_cast<useconds_t>(rng() % 3000));
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      child.pid = -1;
      ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
      // Reports sent before the kill are still in the pipe.
      for (;;) {
        ackMsg m;
        ssize_t n = read(rfd, &m, sizeof m);
        if (n != static_cast<ssize_t>(sizeof m)) break;
        ASSERT_EQ(m.w, last + 1);
        last = m.w;
      }
      // Everything up to `last` was acknowledged; the write after it may have been in flight.
      for (int i = next; i <= last + 1; i++) {
        int w = h.add(plan[i]);
        ASSERT_EQ(w, i);
        h.done(w, i <= last);
      }
      next = last + 2;
      auto [db, err] = OpenFile(dir.path(), nullptr);
      ASSERT_FALSE(err) << err.Text() << "\n" << testutil::ReadFileOrEmpty(dir.Join("LOG"));
      auto [got, serr] = dbhist::scanAll(db.get());
      ASSERT_FALSE(serr) << serr.Text();
      std::string problem = h.check(got, Durability::kSyncedPrefix);
      ASSERT_TRUE(problem.empty()) << problem;
      dbtest::expectUniqueSeqs(db.get());
      ASSERT_FALSE(db->Close());
    }
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace leveldb
