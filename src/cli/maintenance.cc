#include "cli/maintenance.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/help.h"
#include "cli/output.h"
#include "cli/path.h"
#include "cli/print.h"
#include "cli/progress.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/repair/repair.h"
#include "leveldb/storage/fs.h"
#include "leveldb/util/format.h"

namespace leveldb::cli {

namespace {

// The parameter and path checks that every command here begins with, as export's.
bool ready(std::string_view cmd, std::span<const std::string> params) {
  if (params.size() != 1) {
    const std::string name(cmd);
    Help(std::span<const std::string>(&name, 1));
    return false;
  }
  if (CanExamine(params[0])) return true;
  Eprintln("LevelDB ", params[0], " doesn't exist");
  return false;
}

// The size of the file at path; -1 when it cannot be opened.
int64_t fileSize(storage::Fs& fs, const std::string& path) {
  int64_t size = -1;
  if (auto [f, oerr] = fs.Open(path, storage::OpenMode::kRead); !oerr) {
    if (auto [n, serr] = f->Seek(0, SEEK_END); !serr) size = n;
    (void)f->Close();
  }
  return size;
}

// The sizes of the journals and of the manifest in the directory: (name, bytes), in order.
std::vector<std::pair<std::string, int64_t>> fileSizes(const std::string& dir,
                                                       storage::FileType t) {
  std::vector<std::pair<std::string, int64_t>> out;
  storage::Fs& fs = *storage::SystemFs();
  auto [l, err] = fs.List(dir);
  if (err) return out;
  std::map<uint64_t, std::string> byNum;
  for (const std::string& n : l.names) {
    if (auto fi = storage::ParseFileName(n); fi && fi->type == t) byNum[fi->num] = n;
  }
  for (const auto& [num, name] : byNum) out.emplace_back(name, fileSize(fs, dir + "/" + name));
  return out;
}

// The total of a verify's or a repair's progress line: the sizes of the files of the directory
// that either may read (CURRENT, the manifests, the tables and the journals) and, for a repair
// (`withLost`), of the tables and journals kept in lost/, which it reads too. A verify skips
// leftovers that no version names (and both read only the current manifest), so their line
// may end short of 100% before it is cleared; the figure is never below what is read.
uint64_t bytesToRead(const std::string& dir, bool withLost) {
  storage::Fs& fs = *storage::SystemFs();
  uint64_t total = 0;
  const auto add = [&](const std::string& d, bool all) {
    auto [l, err] = fs.List(d);
    if (err) return;
    for (const std::string& n : l.names) {
      auto fi = storage::ParseFileName(n);
      const bool counted = fi ? fi->type == storage::FileType::kTable ||
                                    fi->type == storage::FileType::kJournal ||
                                    (all && fi->type == storage::FileType::kManifest)
                              : all && n == "CURRENT";
      if (!counted) continue;
      if (const int64_t size = fileSize(fs, d + "/" + n); size > 0) {
        total += static_cast<uint64_t>(size);
      }
    }
  };
  add(dir, true);
  if (withLost) add(dir + "/" + repair::kLostDir, false);
  return total;
}

std::string sizeText(const std::vector<LevelSize>& levels) {
  uint64_t tables = 0, bytes = 0;
  for (const LevelSize& l : levels) tables += l.tables, bytes += l.bytes;
  return util::Sprintf("%" PRIu64 " tables, %" PRIu64 " bytes", tables, bytes);
}

// The table bytes that the compactions (memory-table flushes included) have written since the
// database opened: the sum of the write column (MiB) of the "leveldb.stats" table, whose rows
// are " <level> | <tables> | <size> | <time> | <read> | <write>". 0 when it cannot be read.
double compactionWritesMiB(DB& db) {
  auto [text, err] = db.GetProperty("leveldb.stats");
  if (err) return 0;
  double sum = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string line(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    int level = 0, tables = 0;
    double size = 0, secs = 0, read = 0, write = 0;
    if (std::sscanf(line.c_str(), " %d | %d | %lf | %lf | %lf | %lf", &level, &tables, &size, &secs,
                    &read, &write) == 6) {
      sum += write;
    }
  }
  return sum;
}

// What a compaction's progress line shows: the bytes of every level that holds tables, and the
// table bytes written since the compaction started (`writtenBefore`, in MiB, is the count then),
// as the database's public properties tell them. The engine gives no measure of the work left,
// so the line shows none.
std::string compactState(DB& db, double writtenBefore) {
  auto [levels, err] = LevelSizes(db);
  std::string state;
  if (!err) {
    for (const LevelSize& l : levels) {
      if (l.tables > 0)
        state += util::Sprintf("L%d ", l.level) + Progress::BytesText(l.bytes) + ", ";
    }
    if (state.empty()) state = "no tables, ";
  }
  const double written = std::max(0.0, compactionWritesMiB(db) - writtenBefore);
  return state + Progress::BytesText(static_cast<uint64_t>(written * 1048576.0)) + " written";
}

// Compacts the whole database. On a terminal a second thread meanwhile draws the progress line
// from compactState, at once and then every tenth of a second, until the compaction returns;
// `progress` is the poller's alone until it is joined. Without a thread (none could be
// started) the compaction runs without the line.
Error compactAll(DB& db, Progress& progress) {
  if (!progress.Active()) return db.CompactRange(util::Range{});
  const double writtenBefore = compactionWritesMiB(db);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread poller;
  try {
    poller = std::thread([&] {
      std::unique_lock<std::mutex> l(mu);
      do {
        l.unlock();
        progress.UpdateText(compactState(db, writtenBefore));
        l.lock();
      } while (!cv.wait_for(l, std::chrono::milliseconds(1000) / Progress::kMaxUpdatesPerSecond,
                            [&] { return done; }));
    });
  } catch (const std::system_error&) {
    return db.CompactRange(util::Range{});
  }
  const Error err = db.CompactRange(util::Range{});
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_one();
  poller.join();
  return err;
}

}  // namespace

Result<std::vector<LevelSize>> LevelSizes(DB& db) {
  auto [text, err] = db.GetProperty("leveldb.sstables");
  std::vector<LevelSize> out;
  if (err) return {out, err};
  // Lines "--- level N ---" head the levels; each table is "num:size[min .. max]".
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.rfind("--- level ", 0) == 0) {
      out.push_back(LevelSize{std::atoi(std::string(line.substr(10)).c_str()), 0, 0});
      continue;
    }
    const size_t colon = line.find(':');
    if (out.empty() || colon == std::string_view::npos) continue;
    out.back().tables++;
    out.back().bytes += std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
  }
  return {out, Error()};
}

Result<uint64_t> EstimateRecords(DB& db) {
  constexpr uint64_t kSample = 4096;
  iterator::IteratorPtr it = db.NewIterator(nullptr, nullptr);
  uint64_t n = 0;
  std::string last;
  for (bool ok = it->First(); ok && n < kSample; ok = it->Next()) {
    n++;
    last = std::string(it->Key());
  }
  const bool more = it->Valid();
  const Error ierr = it->GetError();
  it->Release();
  if (ierr || !more) return {n, ierr};
  auto [sizes, serr] = db.SizeOf({util::Range{}, util::Range{std::nullopt, last}});
  if (serr) return {n, serr};
  // A sample that the estimate cannot place (all in one block) is scaled by nothing.
  if (sizes[1] == 0 || sizes[0] <= sizes[1]) return {n, Error()};
  return {static_cast<uint64_t>(static_cast<double>(n) * static_cast<double>(sizes[0]) /
                                static_cast<double>(sizes[1])),
          Error()};
}

bool Verify(std::string_view cmd, std::span<const std::string> params) {
  if (!ready(cmd, params)) return false;
  repair::VerifyResult r;
  {
    Progress progress("verify", "records", IsTerminal(stderr) ? bytesToRead(params[0], false) : 0);
    repair::VerifyOptions o;
    if (progress.Active()) {
      o.Progress = [&](uint64_t bytes, uint64_t records) { progress.Update(bytes, records); };
    }
    r = repair::Verify(*storage::SystemFs(), params[0], o);
  }
  Output out(stdout);
  for (const repair::Finding& p : r.problems) out.Line(p.Text());
  for (const repair::Finding& n : r.notes) out.Line("note: " + n.Text());
  if (r.Ok()) {
    out.Line(util::Sprintf("ok: %" PRIu64 " tables, %" PRIu64 " records, %" PRIu64 " bytes checked",
                           r.tables, r.records, r.bytes));
  } else {
    out.Line(util::Sprintf("%zu %s", r.problems.size(),
                           r.problems.size() == 1 ? "problem" : "problems"));
  }
  if (Error err = out.Flush()) {
    Eprintln("Verify error due to", err);
    return false;
  }
  return r.Ok();
}

bool Repair(std::string_view cmd, std::span<const std::string> params) {
  if (!ready(cmd, params)) return false;
  const std::string& dbPath = params[0];
  Progress progress("repair", "records", IsTerminal(stderr) ? bytesToRead(dbPath, true) : 0);
  repair::RepairOptions o;
  if (progress.Active()) {
    o.Progress = [&](uint64_t bytes, uint64_t records) { progress.Update(bytes, records); };
  }
  auto [r, err] = repair::Repair(storage::SystemFs(), dbPath, o);
  progress.Finish();
  Output out(stdout);
  for (const repair::Finding& f : r.found) out.Line(f.Text());
  if (!err) {
    out.Line(util::Sprintf("read %" PRIu64 " tables and %" PRIu64 " journals: %" PRIu64
                           " entries; could not save %" PRIu64 " damaged blocks, %" PRIu64
                           " unreadable tables, %" PRIu64 " damaged batches (%" PRIu64
                           " bytes skipped)",
                           r.tablesRead, r.journalsRead, r.entries, r.badBlocks, r.badTables,
                           r.skippedBatches, r.skippedBytes));
    out.Line(util::Sprintf("wrote %" PRIu64 " records in %" PRIu64 " tables and %s (%" PRIu64
                           " newer entries from lost/); %" PRIu64 " replaced files kept in lost/",
                           r.records, r.tablesWritten, r.manifest.c_str(), r.lostEntries,
                           r.filesKept));
  }
  const Error outErr = out.Flush();
  if (err) {
    Eprintln("Repair failed due to", err);
    return false;
  }
  // The repair succeeded when the database opens.
  auto [db, oerr] = OpenFile(dbPath, nullptr);
  if (oerr) {
    Eprintln("Repair failed due to", oerr);
    return false;
  }
  if (Error cerr = db->Close()) {
    Eprintln("Repair failed due to", cerr);
    return false;
  }
  if (outErr) Eprintln("Repair error due to", outErr);
  return !outErr;
}

bool Stats(std::string_view cmd, std::span<const std::string> params, const Modifiers& mods) {
  if (!ready(cmd, params)) return false;
  DBPtr db = OpenExisting(params[0], Access::kRead);
  if (!db) return false;
  Output out(stdout);
  Error err;
  auto [levels, lerr] = LevelSizes(*db);
  err = lerr;
  if (!err) {
    for (const LevelSize& l : levels) {
      out.Line(util::Sprintf("level %d: %" PRIu64 " tables, %" PRIu64 " bytes", l.level, l.tables,
                             l.bytes));
    }
    out.Line("tables: " + sizeText(levels));
    for (const auto& [name, size] : fileSizes(params[0], storage::FileType::kJournal)) {
      out.Line(util::Sprintf("journal %s: %" PRId64 " bytes", name.c_str(), size));
    }
    for (const auto& [name, size] : fileSizes(params[0], storage::FileType::kManifest)) {
      out.Line(util::Sprintf("manifest %s: %" PRId64 " bytes", name.c_str(), size));
    }
    if (mods.estimate) {
      auto [n, eerr] = EstimateRecords(*db);
      err = eerr;
      if (!err) out.Line(util::Sprintf("records: about %" PRIu64 " (estimated)", n));
    } else {
      auto [n, cerr] = CountRecords(*db);
      err = cerr;
      if (!err) out.Line(util::Sprintf("records: %" PRIu64, n));
    }
  }
  if (!err) {
    auto [text, perr] = db->GetProperty("leveldb.stats");
    err = perr;
    if (!err) {
      out.Line("leveldb.stats:");
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.Line(text);
    }
  }
  if (err) Eprintln("Stats error due to", err);
  const Error outErr = out.Flush();
  if (outErr) Eprintln("Stats error due to", outErr);
  (void)db->Close();
  return !err && !outErr;
}

bool Compact(std::string_view cmd, std::span<const std::string> params) {
  if (!ready(cmd, params)) return false;
  DBPtr db = OpenExisting(params[0], Access::kWrite);
  if (!db) return false;
  Output out(stdout);
  auto [before, berr] = LevelSizes(*db);
  Error err = berr;
  if (!err) {
    out.Line("before: " + sizeText(before));
    // The line is cleared before anything more is printed.
    Progress progress("compact", "tables");
    err = compactAll(*db, progress);
    progress.Finish();
  }
  if (!err) {
    auto [after, aerr] = LevelSizes(*db);
    err = aerr;
    if (!err) out.Line("after: " + sizeText(after));
  }
  if (err) Eprintln("Compact data error due to", err);
  const Error outErr = out.Flush();
  if (outErr) Eprintln("Compact data error due to", outErr);
  // The compaction's results are committed; a failed close means they may not all be.
  const Error cerr = db->Close();
  if (cerr && !err) Eprintln("Compact data error due to", cerr);
  return !err && !outErr && !cerr;
}

}  // namespace leveldb::cli
