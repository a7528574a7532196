#include "cli/commands.h"

#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/console.h"
#include "cli/create.h"
#include "cli/datafile.h"
#include "cli/format.h"
#include "cli/help.h"
#include "cli/output.h"
#include "cli/path.h"
#include "cli/print.h"
#include "cli/progress.h"
#include "leveldb/batch/batch.h"
#include "leveldb/db.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/fs.h"
#include "leveldb/storage/storage.h"

namespace leveldb::cli {

namespace {

// Checks that a command got `want` parameters. Otherwise it calls Help with the command's
// name, which prints nothing.
bool haveParams(std::string_view cmd, std::span<const std::string> params, size_t want) {
  if (params.size() == want) return true;
  const std::string name(cmd);
  Help(std::span<const std::string>(&name, 1));
  return false;
}

// Checks that the database at `dbPath` exists, for the commands that read one.
bool dbExists(const std::string& dbPath) {
  if (CanExamine(dbPath)) return true;
  Eprintln("LevelDB ", dbPath, " doesn't exist");
  return false;
}

// The data file as a byte stream for the reader.
class fileReader final : public storage::ByteReader {
 public:
  explicit fileReader(storage::FsFile& f) : f_(f) {}
  Result<size_t> Read(char* dst, size_t n) override { return f_.Read(dst, n); }

 private:
  storage::FsFile& f_;
};

// Standard input as the data file ("-data=-").
class stdinReader final : public storage::ByteReader {
 public:
  Result<size_t> Read(char* dst, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, dst, n);
      if (got > 0) return {static_cast<size_t>(got), Error()};
      if (got == 0) return {0, storage::ErrEOF()};
      if (errno != EINTR) {
        return {0, Error::Make<storage::ErrOS>("read", "/dev/stdin", errno)};
      }
    }
  }
};

// The size of the data to read, for the progress line: that of a regular file, 0 (unknown)
// for anything else, such as a pipe.
uint64_t regularFileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}
uint64_t pathFileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The data path that stands for standard input.
constexpr std::string_view kStdinPath = "-";

// Tells what the open's recovery dropped from damaged journals, and where they are kept, on
// standard error. The command's result and status stay as they are.
void printRecoveryWarnings(const DB& db) {
  for (const std::string& w : db.RecoveryWarnings()) Eprintln("warning: " + w);
}

// Empties a written batch. A batch made large by one long record gives its memory back, so
// that the copies of that record in the memory table and in the table being written are the
// only ones left.
void releaseBatch(Batch& b, size_t batchBytes) {
  if (b.data().size() > 2 * batchBytes) {
    // A swap, not an assignment: a moved-in empty string would keep the old buffer.
    Batch empty;
    std::swap(b, empty);
  } else {
    b.Reset();
  }
}

// A chunk of the bulk import: records in file order, their keys and values one after another
// in `bytes`, which never moves while the chunk fills (its views stay valid).
class importChunk {
 public:
  // Adds a record when it fits in chunkBytes (a first record always does); false when the
  // chunk is full.
  bool add(std::string_view key, std::string_view value, size_t chunkBytes) {
    const size_t need = key.size() + value.size();
    if (recs_.empty()) {
      // The first record sets the room for the whole chunk (or for itself, when it alone is
      // larger), so that later records never move the bytes the views point into. Reserving
      // only when the first record did not fit would leave a short first record in the
      // string's small inline room, and every chunk would then end after one record.
      const size_t room = std::max(chunkBytes, need);
      if (bytes_.capacity() < room) bytes_.reserve(room);
    } else if (footprint() + need + kImportChunkRecordBytes > chunkBytes ||
               bytes_.size() + need > bytes_.capacity()) {
      return false;
    }
    const size_t at = bytes_.size();
    bytes_.append(key).append(value);
    const std::string_view b(bytes_);
    recs_.push_back({b.substr(at, key.size()), b.substr(at + key.size(), value.size()),
                     static_cast<uint64_t>(recs_.size())});
    return true;
  }
  bool empty() const { return recs_.empty(); }
  uint64_t count() const { return recs_.size(); }
  // Sorts the records by key, keeps the last record of each key in the file (the highest
  // order) and gives them, for DB::AddSorted.
  std::span<const SortedRecord> sorted() {
    if (!inOrder()) sortRecords();
    size_t n = 0;
    for (size_t i = 0; i < recs_.size(); i++) {
      if (i + 1 < recs_.size() && recs_[i + 1].key == recs_[i].key) continue;
      recs_[n++] = recs_[i];
    }
    return {recs_.data(), n};
  }
  // Empties the chunk for the next records. A chunk made large by one long record gives its
  // memory back.
  void clear(size_t chunkBytes) {
    if (bytes_.capacity() > 2 * chunkBytes) {
      std::string empty;
      std::swap(bytes_, empty);
    }
    bytes_.clear();
    recs_.clear();
  }

 private:
  // The records' bytes and index entries, and what sorting them needs.
  size_t footprint() const { return bytes_.size() + recs_.size() * kImportChunkRecordBytes; }

  // Keys in ascending order, each after the one before (a sorted file): nothing to sort.
  bool inOrder() const {
    for (size_t i = 1; i < recs_.size(); i++) {
      if (recs_[i - 1].key.compare(recs_[i].key) >= 0) return false;
    }
    return true;
  }

  // A record's place in the sort: the first 8 bytes of its key as a big-endian number (zeros
  // after a shorter key), which decides most comparisons without reaching the key's bytes, and
  // its index in the chunk, which is also its order.
  struct sortKey {
    uint64_t prefix;
    uint64_t index;
  };
  static_assert(sizeof(sortKey) == 16, "kImportChunkRecordBytes counts 16 bytes for it");
  static uint64_t prefixOf(std::string_view k) {
    uint64_t p = 0;
    for (size_t i = 0; i < 8; i++) {
      p = (p << 8) | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0u);
    }
    return p;
  }

  // Sorts by key and, within a key, by order, then moves the records into that order in place.
  void sortRecords() {
    const size_t n = recs_.size();
    keys_.resize(n);
    for (size_t i = 0; i < n; i++) keys_[i] = {prefixOf(recs_[i].key), i};
    std::sort(keys_.begin(), keys_.end(), [&](const sortKey& a, const sortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = recs_[a.index].key.compare(recs_[b.index].key);
      return c < 0 || (c == 0 && a.index < b.index);
    });
    // Position k takes the record at keys_[k].index: one cycle of the permutation at a time,
    // marking each position done.
    constexpr uint64_t done = ~uint64_t{0};
    for (size_t j = 0; j < n; j++) {
      if (keys_[j].index == done) continue;
      const SortedRecord first = recs_[j];
      size_t k = j;
      for (;;) {
        const size_t from = keys_[k].index;
        keys_[k].index = done;
        if (from == j) {
          recs_[k] = first;
          break;
        }
        recs_[k] = recs_[from];
        k = from;
      }
    }
  }

  std::string bytes_;
  std::vector<SortedRecord> recs_;
  std::vector<sortKey> keys_;
};

// The bulk import's worker: sorts one chunk and adds it to the database while the caller
// gathers the next. The first failure sticks; later chunks are not written.
class chunkWriter {
 public:
  explicit chunkWriter(DB& db) : db_(db), thread_([this] { run(); }) {}
  ~chunkWriter() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  chunkWriter(const chunkWriter&) = delete;
  chunkWriter& operator=(const chunkWriter&) = delete;

  // Waits until the chunk handed over before is in, then hands c over; the first failure
  // instead (c is then not written).
  Error submit(importChunk* c) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !pending_; });
    if (err_) return err_;
    pending_ = c;
    cv_.notify_all();
    return Error();
  }
  // Waits until every chunk handed over is in; the first failure.
  Error wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !pending_; });
    return err_;
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return pending_ || stop_; });
      if (!pending_) return;
      importChunk* c = pending_;
      l.unlock();
      const Error e = db_.AddSorted(c->sorted(), c->count());
      l.lock();
      if (e && !err_) err_ = e;
      pending_ = nullptr;
      cv_.notify_all();
    }
  }

  DB& db_;
  std::mutex mu_;
  std::condition_variable cv_;
  importChunk* pending_ = nullptr;  // the chunk being written, until it is in
  bool stop_ = false;
  Error err_;
  std::thread thread_;  // last: it starts once the fields above exist
};

// The level-0 triggers of the import's open, in tables. A chunk of the import becomes about four
// level-0 tables of disjoint key spans where a flushed memory table made one, so the triggers
// are four times the usual ones (twice the journal import's): level 0 is compacted after about
// four chunks' worth of bytes, as it was after eight memory tables. The pause trigger also bounds
// the memory of a level-0 compaction, whose sub-ranges each read the level-0 tables they meet
// with a read-ahead buffer; a 10M-record import peaks near 54 MiB with it (see importArenas).
constexpr int kBulkL0Trigger = 16;
constexpr int kBulkL0SlowdownTrigger = 40;
constexpr int kBulkL0PauseTrigger = 48;

// Bounds the C library's allocation arenas for the import. The GNU C library gives a thread that
// allocates while another holds the arena an arena of its own, up to eight per core, and keeps
// what is freed in it for that arena's next allocations; the import's many threads (the chunk
// worker, the table-writing runs, the compaction's sub-ranges and their compression workers) then
// leave tens of megabytes freed but resident in a dozen arenas. Two arenas keep a 10M-record
// import near 54 MiB instead of 76 MiB, at no cost measured in its time.
void importArenas() {
#if defined(__GLIBC__)
  (void)mallopt(M_ARENA_MAX, 2);
#endif
}

// Opens the database at dbPath (which exists), printing the failure. A read-only open creates,
// changes and removes nothing; when the directory holds no database it prints nothing and
// sets *empty (null empty: that is a failure like any other). Beside a writer it says once that
// the records are those of the moment of the open.
//
// A bulk open (the import's) lets level 0 grow further before it compacts it, and further still
// before it slows or pauses the writer. A load of random keys flushes a memory table every few
// milliseconds, faster than level-0 compactions into a level 1 that overlaps every flushed table
// can follow; with the usual triggers the writer spends most of the import paused behind them.
// Larger triggers let each level-0 compaction take more tables in one merge with level 1 (less
// of level 1 rewritten per record brought in) and keep the writer going; the price is more
// level-0 tables for a reader to consult until the compactions catch up, which the next open
// for writing resumes. Durability does not depend on these triggers.
DBPtr openDatabase(const std::string& dbPath, bool readOnly, bool* empty = nullptr,
                   bool bulk = false) {
  opt::Options o;
  o.ReadOnly = readOnly;
  if (bulk) {
    o.CompactionL0Trigger = kBulkL0Trigger;
    o.WriteL0SlowdownTrigger = kBulkL0SlowdownTrigger;
    o.WriteL0PauseTrigger = kBulkL0PauseTrigger;
  }
  auto [db, err] = OpenFile(dbPath, &o);
  if (err) {
    if (empty && readOnly && storage::IsNotExist(err)) {
      *empty = true;
      return nullptr;
    }
    Eprintln("Open db error due to", err);
    return nullptr;
  }
  printRecoveryWarnings(*db);
  if (db->OpenedBesideWriter()) {
    Eprintln(
        "warning: database is in use by another process; reading the records as they were when "
        "it was opened");
  }
  return std::move(db);
}

}  // namespace

std::string ImportSummary(const ImportStats& s) {
  const auto n = [](uint64_t v, const char* one, const char* many) {
    return std::to_string(v) + " " + (v == 1 ? one : many);
  };
  std::string line = "import: " + n(s.records, "record", "records") + " stored, " +
                     n(s.lines, "line", "lines") + " read, " + n(s.skipped, "line", "lines") +
                     " skipped";
  if (!s.firstSkipped.empty()) {
    line += s.firstSkipped.size() == 1 ? " (line " : " (lines ";
    for (size_t i = 0; i < s.firstSkipped.size(); i++) {
      if (i > 0) line += ", ";
      line += std::to_string(s.firstSkipped[i]);
    }
    if (s.skipped > s.firstSkipped.size()) line += ", ...";
    line += ")";
  }
  return line;
}

Error ImportRecords(DB& db, storage::ByteReader& data, size_t batchBytes, Format f,
                    ImportStats* stats, Progress* progress) {
  DataReader lines(data);
  LineReader reader(lines, f);
  uint64_t records = 0;
  // Fills in the statistics on every way out.
  struct statsFiller {
    ImportStats* stats;
    const DataReader& lines;
    const uint64_t& records;
    ~statsFiller() {
      if (!stats) return;
      stats->records = records;
      stats->lines = lines.Lines();
      stats->skipped = lines.Skipped();
      stats->firstSkipped = lines.FirstSkipped();
    }
  } filler{stats, lines, records};
  Batch b;
  std::string_view key, value;
  while (reader.Next(&key, &value)) {
    if (progress) progress->Update(lines.BytesRead(), records);
    // A record adds its kind byte, two length varints of at most five bytes, key and value.
    if (b.Len() > 0 && b.data().size() + 11 + key.size() + value.size() > batchBytes) {
      if (Error err = db.Write(&b, nullptr)) return err;
      releaseBatch(b, batchBytes);
    }
    if (Error err = b.Put(key, value)) return err;
    records++;
  }
  if (progress) progress->Update(lines.BytesRead(), records);
  // After a read error the records read before it are still stored, as they would be with one
  // write per record; the read error is then the one reported.
  const Error readErr = reader.Err();
  if (b.Len() == 0) return readErr;

  // Durability. Records of earlier batches sit in the memory table and in journals written
  // without sync, and the last batch joins them. WaitDurable syncs the current journal and then
  // waits until no frozen memory table is left, so every record is either in the synced
  // journal or in a synced table named by a synced manifest; a journal that fails its sync is
  // reported. FlushMemTable then writes the memory table into a table as well, and the
  // manifest that names it names a fresh journal that holds nothing: the next open has nothing
  // to replay.
  if (Error err = db.Write(&b, nullptr)) return readErr ? readErr : err;
  releaseBatch(b, 0);
  if (Error err = db.WaitDurable()) return readErr ? readErr : err;
  if (Error err = db.FlushMemTable()) return readErr ? readErr : err;
  return readErr;
}

Error BulkImportRecords(DB& db, storage::ByteReader& data, size_t chunkBytes, Format f,
                        ImportStats* stats, Progress* progress) {
  DataReader lines(data);
  LineReader reader(lines, f);
  uint64_t records = 0, chunksSent = 0;
  // Fills in the statistics on every way out.
  struct statsFiller {
    ImportStats* stats;
    const DataReader& lines;
    const uint64_t& records;
    const uint64_t& chunks;
    ~statsFiller() {
      if (!stats) return;
      stats->records = records;
      stats->chunks = chunks;
      stats->lines = lines.Lines();
      stats->skipped = lines.Skipped();
      stats->firstSkipped = lines.FirstSkipped();
    }
  } filler{stats, lines, records, chunksSent};
  importChunk chunks[2];
  importChunk* cur = &chunks[0];
  // Declared after the chunks, so that its thread is joined before they go.
  chunkWriter writer(db);
  std::string_view key, value;
  while (reader.Next(&key, &value)) {
    if (progress) progress->Update(lines.BytesRead(), records);
    if (!cur->add(key, value, chunkBytes)) {
      if (Error err = writer.submit(cur)) return err;
      chunksSent++;
      cur = cur == &chunks[0] ? &chunks[1] : &chunks[0];
      // The writer is done with this one: submit waited for it.
      cur->clear(chunkBytes);
      (void)cur->add(key, value, chunkBytes);
    }
    records++;
  }
  if (progress) progress->Update(lines.BytesRead(), records);
  // After a read error the records read before it are still stored, as they would be with one
  // write per record; the read error is then the one reported.
  const Error readErr = reader.Err();
  if (records == 0) return readErr;
  if (!cur->empty()) {
    if (Error err = writer.submit(cur)) return readErr ? readErr : err;
    chunksSent++;
  }
  if (Error err = writer.wait()) return readErr ? readErr : err;
  // Every chunk is durable once it is in, and the first one put the records of the memory
  // table into a table. Nothing was written to the journal since: these make sure of it and
  // cost nothing then.
  if (Error err = db.WaitDurable()) return readErr ? readErr : err;
  if (Error err = db.FlushMemTable()) return readErr ? readErr : err;
  return readErr;
}

DBPtr OpenExisting(const std::string& dbPath, Access access, bool* empty) {
  if (!dbExists(dbPath)) return nullptr;
  return openDatabase(dbPath, access == Access::kRead, empty);
}

bool Create(std::string_view cmd, std::span<const std::string> params) {
  if (!haveParams(cmd, params, 1)) return false;
  const std::string& path = params[0];
  if (CanExamine(path)) {
    Eprintln("LevelDB ", path, " exists, plz delete it first!");
    return false;
  }
  if (Error err = CreateDatabase(path)) {
    Eprintln("Create leveldb failed due to", err);
    return false;
  }
  return true;
}

bool Import(std::string_view cmd, std::span<const std::string> params, const Modifiers& mods) {
  if (!haveParams(cmd, params, 2)) return false;
  const std::string& dbPath = params[0];
  const std::string& dataPath = params[1];
  if (!dbExists(dbPath)) return false;
  // "-" is standard input; a file of that name is still reachable as "./-".
  const bool fromStdin = dataPath == kStdinPath;
  if (!fromStdin && !CanExamine(dataPath)) {
    Eprintln("Data file ", dataPath, " doesn't exist");
    return false;
  }

  importArenas();
  DBPtr db = openDatabase(dbPath, false, nullptr, /*bulk=*/true);
  if (!db) return false;
  Error failed;  // the failure already printed, if any
  ImportStats stats;
  // Reads the records with the progress line, which is cleared before any message. (A
  // reference, not the structured binding itself: not every compiler lets a lambda capture one.)
  DB& database = *db;
  const auto importFrom = [&](storage::ByteReader& src, uint64_t size) {
    Progress progress("import", "records", size);
    Error ierr =
        BulkImportRecords(database, src, kImportChunkBytes, mods.format, &stats, &progress);
    progress.Finish();
    if (ierr) {
      Eprintln("Import data error due to", ierr);
      failed = ierr;
    }
  };
  if (fromStdin) {
    stdinReader src;
    importFrom(src, regularFileSize(STDIN_FILENO));
  } else {
    auto [file, ferr] = storage::SystemFs()->Open(dataPath, storage::OpenMode::kRead);
    if (ferr) {
      Eprintln("Open data file failed due to", ferr);
      failed = ferr;
    } else {
      fileReader src(*file);
      importFrom(src, pathFileSize(dataPath));
      // The data file closes before the database. It was only read, so its close cannot lose
      // anything and its result does not matter.
      (void)file->Close();
    }
  }
  // The close ends the background work; a compaction error it returns means the database may
  // not hold what the import wrote. Not printed twice when it repeats the failure just shown.
  if (Error cerr = db->Close()) {
    if (!failed || cerr.Text() != failed.Text()) Eprintln("Import data error due to", cerr);
    return false;
  }
  if (failed) return false;
  // Silent otherwise, so that scripts see nothing on standard error after a success.
  if (mods.verbose || IsTerminal(stderr)) Eprintln(ImportSummary(stats));
  return true;
}

bool Export(std::string_view cmd, std::span<const std::string> params, const Modifiers& mods) {
  if (!haveParams(cmd, params, 1)) return false;
  const std::string& dbPath = params[0];
  bool empty = false;
  DBPtr db = OpenExisting(dbPath, Access::kRead, &empty);
  if (empty) return true;  // a directory without a database holds no record
  if (!db) return false;
  Output out(stdout);
  const Error err = ExportRecords(*db, out, mods);
  if (err) Eprintln("Export data error due to", err);
  // Export only read; the records are all out, whatever the close says.
  (void)db->Close();
  return !err;
}

bool Count(std::string_view cmd, std::span<const std::string> params, const Modifiers& mods) {
  if (!haveParams(cmd, params, 1)) return false;
  const std::string& dbPath = params[0];
  bool empty = false;
  DBPtr db = OpenExisting(dbPath, Access::kRead, &empty);
  if (!db && !empty) return false;
  // A directory without a database holds no record.
  auto [n, err] = empty ? Result<uint64_t>{0, Error()} : CountRecords(*db, mods);
  if (err) {
    // The records counted before the error are not the database's count; a script reading
    // standard output must not take them for it, so nothing is printed there.
    Eprintln("Export data error due to", err);
    if (db) (void)db->Close();
    return false;
  }
  Output out(stdout);
  out.Line(std::to_string(n));
  const Error outErr = out.Flush();
  if (outErr) Eprintln("Export data error due to", outErr);
  if (db) (void)db->Close();
  return !outErr;
}

}  // namespace leveldb::cli
