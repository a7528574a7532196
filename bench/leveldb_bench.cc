// leveldb-bench: whole-database workloads, each printing microseconds per operation and MB/s.
//
//   leveldb-bench [--num=N] [--reads=N] [--value_size=N] [--benchmarks=a,b,...] DIR
//
// DIR is emptied and a fresh database is made in it. Keys are 16 bytes, values 100 bytes that
// compress about 2:1. Workloads (in the order given; the default runs all but the long ones):
//   fillseq        N puts in key order
//   fillrandom     N puts in random order
//   overwrite      N puts of existing keys in random order
//   fillsync       N/100 synced puts in random order
//   readrandom     random reads of existing keys (after the fill has settled)
//   readmissing    random reads of keys that do not exist
//   readseq        a forward scan of the whole database
//   readreverse    a backward scan
//   fill1thread, fill4threads, fill16threads: N random puts split over that many writers
//   compact        CompactRange over everything
//   stats          prints the "leveldb.stats" property and the write amplification
//   replay         writes a 64 MiB journal (no flush), then times the open that replays it
//   meminsert      the memory table alone: N inserts of internal keys
//   journal        the journal alone: N records of one batch each written to a file
// The flush of one 4 MiB memory table and the table writer alone are Google Benchmarks beside
// their code: bench/compaction_bench (BM_Flush4M) and bench/table_ops_bench (BM_TableBuild).
// Long runs for the compaction figures: --benchmarks=fillrandom,stats,compact,stats,readrandom
// --num=10000000.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/db.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/storage.h"

using namespace leveldb;
using Clock = std::chrono::steady_clock;

namespace {

int64_t flagNum = 1000000;
int64_t flagReads = -1;
int flagValueSize = 100;
std::string flagDir;

// Values that compress about 2:1: a random half repeated.
// The data is made once; each generator walks it from its own offset.
const std::string& valueData() {
  static const std::string data = [] {
    std::mt19937 rng(301);
    std::string d(1 << 20, ' ');
    for (size_t i = 0; i + 100 <= d.size(); i += 100) {
      std::string piece;
      for (int j = 0; j < 50; j++) piece.push_back(static_cast<char>(' ' + rng() % 95));
      std::string v = piece + piece;
      std::memcpy(&d[i], v.data(), 100);
    }
    return d;
  }();
  return data;
}

class valueGen {
 public:
  explicit valueGen(size_t start = 0) : data_(valueData()), pos_(start % (data_.size() / 2)) {}
  std::string_view next(size_t n) {
    if (pos_ + n > data_.size()) pos_ = 0;
    std::string_view v(data_.data() + pos_, n);
    pos_ += n;
    return v;
  }

 private:
  const std::string& data_;
  size_t pos_;
};

std::string keyOf(uint64_t k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRIu64, k);
  return buf;
}

struct report {
  const char* name;
  int64_t ops;
  int64_t bytes;
  double seconds;
  std::string extra;
};

void print(const report& r) {
  double us = r.ops > 0 ? r.seconds * 1e6 / static_cast<double>(r.ops) : 0;
  std::printf("%-14s : %10.3f micros/op;", r.name, us);
  if (r.bytes > 0) std::printf(" %7.1f MB/s", static_cast<double>(r.bytes) / 1048576.0 / r.seconds);
  if (!r.extra.empty()) std::printf(" (%s)", r.extra.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void die(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::exit(1);
}

// Empties the scratch directory before a fresh run. Only a directory that holds nothing but a
// database's own files is removed, so a mistyped path (a home directory, say) is refused rather
// than deleted.
void clearBenchDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(flagDir, ec)) return;
  if (!fs::is_directory(flagDir, ec)) {
    std::fprintf(stderr, "refusing to delete %s: not a directory\n", flagDir.c_str());
    std::exit(1);
  }
  for (const auto& e : fs::directory_iterator(flagDir, ec)) {
    std::string name = e.path().filename().string();
    bool ours = storage::ParseFileName(name) || name == "LOCK" || name == "LOG" ||
                name == "LOG.old" || name.rfind("CURRENT", 0) == 0;
    if (!ours || e.is_directory(ec)) {
      std::fprintf(stderr, "refusing to delete %s: %s is not a database file\n", flagDir.c_str(),
                   name.c_str());
      std::exit(1);
    }
  }
  fs::remove_all(flagDir, ec);
}

class bench {
 public:
  ~bench() { closeDB(); }

  void openDB(bool fresh, const opt::Options* o = nullptr) {
    closeDB();
    if (fresh) clearBenchDir();
    auto [db, err] = OpenFile(flagDir, o);
    if (err) die("open", err);
    db_ = std::move(db);
  }
  void closeDB() {
    if (db_) {
      if (Error e = db_->Close()) die("close", e);
      db_.reset();
    }
  }

  void write(const char* name, bool seq, int64_t n, bool sync, int threads) {
    if (!db_) openDB(true);
    opt::WriteOptions wo;
    wo.Sync = sync;
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> longestNs{0};
    std::atomic<int64_t> slowN{0}, slowNs{0};  // writes that took over 1 ms, and their time
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&, t] {
        valueGen vg(static_cast<size_t>(t) * 7700);
        std::mt19937_64 rng(1000 + t);
        Batch b;
        int64_t my = n / threads + (t < n % threads ? 1 : 0);
        int64_t local = 0;
        int64_t longest = 0;  // the slowest single write (a stall shows here)
        int64_t mySlowN = 0, mySlowNs = 0;
        auto last = Clock::now();
        for (int64_t i = 0; i < my; i++) {
          uint64_t k = seq ? static_cast<uint64_t>(i * threads + t) : rng() % flagNum;
          b.Reset();
          std::string key = keyOf(k);
          std::string_view v = vg.next(flagValueSize);
          (void)b.Put(key, v);
          if (Error e = db_->Write(&b, &wo)) die("write", e);
          local += static_cast<int64_t>(key.size() + v.size());
          auto now = Clock::now();
          int64_t took = (now - last).count();
          longest = std::max<int64_t>(longest, took);
          if (took > 1000000) {
            mySlowN++;
            mySlowNs += took;
          }
          last = now;
        }
        bytes += local;
        slowN += mySlowN;
        slowNs += mySlowNs;
        int64_t prev = longestNs.load();
        while (longest > prev && !longestNs.compare_exchange_weak(prev, longest)) {
        }
      });
    }
    for (auto& t : ts) t.join();
    double secs = since(start);
    std::string extra;
    if (threads > 1) extra = std::to_string(threads) + " writers; ";
    userBytes_ += bytes.load();
    char buf[128];
    std::snprintf(buf, sizeof buf, "longest write %.3f ms; %lld writes over 1 ms took %.3f s",
                  static_cast<double>(longestNs.load()) / 1e6, static_cast<long long>(slowN.load()),
                  static_cast<double>(slowNs.load()) / 1e9);
    extra += buf;
    print({name, n, bytes.load(), secs, extra});
  }

  // Waits until the background compactions have nothing left to do.
  void settle() { (void)db_->WaitCompactionsIdle(); }

  void readRandom(const char* name, bool missing) {
    if (!db_) openDB(false);
    settle();
    int64_t reads = flagReads >= 0 ? flagReads : flagNum;
    std::mt19937_64 rng(7);
    int64_t found = 0, bytes = 0;
    auto start = Clock::now();
    for (int64_t i = 0; i < reads; i++) {
      uint64_t k = rng() % flagNum;
      std::string key = missing ? keyOf(k) + "." : keyOf(k);
      auto r = db_->Get(key);
      if (!r.err) {
        found++;
        bytes += static_cast<int64_t>(key.size() + r.value.size());
      }
    }
    print({name, reads, bytes, since(start),
           std::to_string(found) + " of " + std::to_string(reads) + " found"});
  }

  void scan(const char* name, bool reverse) {
    if (!db_) openDB(false);
    settle();
    auto start = Clock::now();
    int64_t n = 0, bytes = 0;
    auto it = db_->NewIterator();
    if (reverse) {
      for (it->Last(); it->Valid(); it->Prev()) {
        n++;
        bytes += static_cast<int64_t>(it->Key().size() + it->Value().size());
      }
    } else {
      for (it->First(); it->Valid(); it->Next()) {
        n++;
        bytes += static_cast<int64_t>(it->Key().size() + it->Value().size());
      }
    }
    if (Error e = it->GetError()) die("scan", e);
    it->Release();
    double secs = since(start);
    char extra[64];
    std::snprintf(extra, sizeof extra, "%.1f M entries/s", static_cast<double>(n) / secs / 1e6);
    print({name, n, bytes, secs, extra});
  }

  void compact() {
    if (!db_) openDB(false);
    auto start = Clock::now();
    if (Error e = db_->CompactRange(util::Range{})) die("compact", e);
    print({"compact", 1, 0, since(start), ""});
  }

  // A counter property (a decimal number), 0 when it cannot be read.
  uint64_t counter(const char* name) {
    auto [v, err] = db_->GetProperty(name);
    return err ? 0 : std::strtoull(v.c_str(), nullptr, 10);
  }

  void stats() {
    if (!db_) openDB(false);
    auto [s, err] = db_->GetProperty("leveldb.stats");
    if (err) {
      std::printf("stats: %s\n", err.Text().c_str());
    } else {
      std::printf("%s", s.c_str());
    }
    uint64_t written = counter("leveldb.compaction-bytes-written");
    std::printf("compaction bytes written: %.1f MB; write delays since open: %llu, %.3f s\n",
                static_cast<double>(written) / 1048576.0,
                static_cast<unsigned long long>(counter("leveldb.write-delay-count")),
                static_cast<double>(counter("leveldb.write-delay-ns")) / 1e9);
    if (userBytes_ > 0) {
      std::printf("write amplification: %.2f (compaction bytes written / %.1f MB written)\n",
                  static_cast<double>(written) / static_cast<double>(userBytes_),
                  static_cast<double>(userBytes_) / 1048576.0);
    }
  }

  // Journal replay at open: 64 MiB of journal, replayed into level-0 tables.
  void replay() {
    opt::Options o;
    o.WriteBuffer = 128 << 20;  // nothing is flushed while writing
    openDB(true, &o);
    valueGen vg;
    std::mt19937_64 rng(11);
    Batch b;
    int64_t bytes = 0, n = 0;
    while (bytes < (64 << 20)) {
      b.Reset();
      std::string key = keyOf(rng() % flagNum);
      (void)b.Put(key, vg.next(flagValueSize));
      if (Error e = db_->Write(&b)) die("write", e);
      bytes += static_cast<int64_t>(b.size());
      n++;
    }
    closeDB();
    auto start = Clock::now();
    openDB(false);
    double secs = since(start);
    print({"replay", n, bytes, secs, "64 MiB journal into level-0 tables"});
    closeDB();
  }

  void memInsert() {
    iComparer icmp(comparer::DefaultComparer());
    memdb::DB mdb(&icmp, 4 << 20);
    valueGen vg;
    std::mt19937_64 rng(17);
    int64_t n = std::min<int64_t>(flagNum, 1000000);
    std::vector<std::string> keys;
    keys.reserve(n);
    for (int64_t i = 0; i < n; i++)
      keys.push_back(std::string(newIkey(keyOf(rng()), i + 1, kTypeValue).bytes()));
    auto start = Clock::now();
    for (int64_t i = 0; i < n; i++) (void)mdb.Put(keys[i], vg.next(flagValueSize));
    print({"meminsert", n, n * (24 + flagValueSize), since(start), "memory table alone"});
  }

  void journalWrite() {
    clearBenchDir();
    auto [st, err] = storage::OpenFile(flagDir);
    if (err) die("storage", err);
    storage::FilePtr f = st->GetFile(1, storage::FileType::kJournal);
    auto [w, werr] = f->Create();
    if (werr) die("create", werr);
    journal::Writer jw(w.get());
    valueGen vg;
    Batch b;
    int64_t n = flagNum, bytes = 0;
    auto start = Clock::now();
    for (int64_t i = 0; i < n; i++) {
      b.Reset();
      (void)b.Put(keyOf(i), vg.next(flagValueSize));
      auto [rec, rerr] = jw.Next();
      std::string_view d = b.encode();
      (void)rec.Write(d);
      if (Error e = jw.Flush()) die("journal", e);
      bytes += static_cast<int64_t>(d.size());
    }
    double secs = since(start);
    (void)w->Close();
    (void)st->Close();
    print({"journal", n, bytes, secs, "one record per batch, flushed each"});
  }

  void run(const std::string& name) {
    if (name == "fillseq") {
      openDB(true);
      write("fillseq", true, flagNum, false, 1);
    } else if (name == "fillrandom") {
      openDB(true);
      write("fillrandom", false, flagNum, false, 1);
    } else if (name == "overwrite") {
      write("overwrite", false, flagNum, false, 1);
    } else if (name == "fillsync") {
      openDB(true);
      write("fillsync", false, std::max<int64_t>(flagNum / 100, 1), true, 1);
    } else if (name == "readrandom") {
      readRandom("readrandom", false);
    } else if (name == "readmissing") {
      readRandom("readmissing", true);
    } else if (name == "readseq") {
      scan("readseq", false);
    } else if (name == "readreverse") {
      scan("readreverse", true);
    } else if (name == "fill1thread" || name == "fill4threads" || name == "fill16threads") {
      int t = name == "fill1thread" ? 1 : name == "fill4threads" ? 4 : 16;
      openDB(true);
      write(name == "fill1thread" ? "fill1thread"
            : t == 4              ? "fill4threads"
                                  : "fill16threads",
            false, flagNum, false, t);
    } else if (name == "compact") {
      compact();
    } else if (name == "stats") {
      stats();
    } else if (name == "replay") {
      replay();
    } else if (name == "meminsert") {
      memInsert();
    } else if (name == "journal") {
      journalWrite();
    } else {
      std::fprintf(stderr, "unknown benchmark %s\n", name.c_str());
      std::exit(2);
    }
  }

 private:
  DBPtr db_;
  int64_t userBytes_ = 0;  // bytes (keys and values) written by the fills so far
};

}  // namespace

int main(int argc, char** argv) {
  std::string list =
      "fillseq,fillrandom,overwrite,readrandom,readmissing,readseq,readreverse,fillsync,"
      "fill1thread,fill4threads,fill16threads,meminsert,journal,replay";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&](const char* flag) -> const char* {
      size_t n = std::strlen(flag);
      return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = val("--num=")) {
      flagNum = std::atoll(v);
    } else if (const char* v = val("--reads=")) {
      flagReads = std::atoll(v);
    } else if (const char* v = val("--value_size=")) {
      flagValueSize = std::atoi(v);
    } else if (const char* v = val("--benchmarks=")) {
      list = v;
    } else if (a == "-h" || a == "--help") {
      std::printf(
          "usage: leveldb-bench [--num=N] [--reads=N] [--value_size=N] "
          "[--benchmarks=a,b,...] DIR\n");
      return 0;
    } else if (!a.empty() && a[0] != '-') {
      flagDir = a;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  if (flagDir.empty()) {
    std::fprintf(stderr, "usage: leveldb-bench [flags] DIR\n");
    return 2;
  }
  if (flagNum < 1) flagNum = 1;
  valueData();
  std::printf("keys: 16 bytes; values: %d bytes (about 2:1 compressible); entries: %" PRId64 "\n",
              flagValueSize, flagNum);
  bench b;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(pos, end - pos);
    if (!name.empty()) b.run(name);
    pos = end + 1;
  }
  return 0;
}
