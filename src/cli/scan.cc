// Export and count: the walk over the records of a key range, in one piece or in parts on
// several threads.
//
// The single walk is one database iterator from the range's start to its end. A walk in parts
// divides the range at keys that `DB::SplitKeys` proposes from the table boundaries and walks
// the parts on several threads over one snapshot, so that they together see exactly the
// records the single walk sees. Its results are those of the single walk, errors included:
//
//   1. Part 0's iterator is the single walk's own (same range, same snapshot). Every later
//      part's iterator runs from its first key to the end of the range, and its walker stops
//      at the first record of the next part: to reach it the iterator steps past every record
//      of its own part, so it reads every block that the single walk reads while it stands in
//      that part, the block after the part's last record included.
//   2. So when parts 0..j-1 end without error, the single walk meets no error before it has
//      printed all of their records: any damage it would meet there is met by one of them.
//   3. Export prints the parts in order. At the first part that ends with an error it stops
//      the others and runs the single walk itself from the start over the same snapshot,
//      passing over (without printing) the records already printed, which (2) says it prints
//      too, and printing what it prints after them before its error. Count, which prints no
//      number after an error, runs the single walk for its error.
//
// Export keeps its order: each part's walker lays its records out as lines in chunks that the
// calling thread writes part after part. A walker whose part is not being printed yet stops
// once kPartBufferBytes of chunks wait, until the printer reaches it; parts are handed to the
// walkers in order, so the part being printed always has a walker of its own. A walker stops
// at a record too large for a chunk, and the printer walks the rest of that part itself,
// printing straight from its iterator as the single walk does, so that a huge value is never
// copied; the key of that record is then a part boundary like the others. The walks in parts
// do not fill the block cache: a scan of many tables would only push out what lookups use.
//
// A reverse export and a walk with a limit are single walks. Only the tool's bytewise key order
// is supported in parts (the walkers compare keys bytewise).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/format.h"
#include "cli/output.h"
#include "leveldb/opt/options.h"

namespace leveldb::cli {

namespace {

// The most threads a walk uses when the caller leaves the choice to it.
constexpr unsigned kMaxScanThreads = 8;
// The most parts of one walk. Export wants parts no larger than kPartBufferBytes (below), so
// that a walker finishes its part while the printer is still on an earlier one.
constexpr uint64_t kMaxParts = 4096;
// The size of the chunks a part's export lines are handed over in.
constexpr size_t kChunkBytes = 256 << 10;
// The most bytes of chunks that wait for the printer in one part.
constexpr size_t kPartBufferBytes = 4 << 20;
// A walker in parts looks at the stop flag once in this many records.
constexpr uint64_t kStopCheckRecords = 1024;

// The reads of a walk in parts: the parts' walkers keep the cores busy on their own, so they
// neither fill the block cache (they would fight over it) nor have blocks made ahead on more
// threads (each part's iterator would also make blocks past the part's end).
const opt::ReadOptions kScanRead{true, 0, true};

// The range of a walk: null for the whole database.
const util::Range* walkRange(const util::Range& r) { return r.Start || r.Limit ? &r : nullptr; }

// Prints the lines of the records of `it`, which has not moved yet, up to `end` (null: to the
// iterator's end; the first record at or past it is not printed), passing over the first
// `skip` records unprinted. Stops at an output error and after the modifiers' limit. Returns
// the records walked (printed or passed over); the iterator's error is its own.
uint64_t printWalk(iterator::Iterator& it, Output& out, const Modifiers& mods, uint64_t skip,
                   const std::string* end) {
  const bool plain = mods.format == Format::kText && !mods.keys;
  std::string k, v;  // the encoded key and value, reused
  uint64_t n = 0;
  for (bool ok = mods.reverse ? it.Last() : it.First(); ok;
       ok = mods.reverse ? it.Prev() : it.Next()) {
    if (end && it.Key() >= *end) break;
    if (n < skip) {
      n++;
      continue;
    }
    if (plain) {
      out.Record(it.Key(), it.Value());
    } else {
      k.clear();
      AppendEncoded(mods.format, it.Key(), &k);
      if (mods.keys) {
        out.Line(k);
      } else {
        v.clear();
        AppendEncoded(mods.format, it.Value(), &v);
        out.Record(k, v);
      }
    }
    if (out.Err() || ++n == mods.limit) break;
  }
  return n;
}

// The single walk of export over `it`, which has not moved yet, passing over the first `skip`
// records unprinted. Returns the iterator's error, else the output's; out is flushed.
Error exportWalk(iterator::Iterator& it, Output& out, const Modifiers& mods, uint64_t skip) {
  (void)printWalk(it, out, mods, skip, nullptr);
  const Error iterErr = it.GetError();
  it.Release();
  const Error outErr = out.Flush();
  return iterErr ? iterErr : outErr;
}

// The single walk of count over `it`, which has not moved yet.
Result<uint64_t> countWalk(iterator::Iterator& it, const Modifiers& mods) {
  uint64_t n = 0;
  for (bool ok = it.First(); ok; ok = it.Next()) {
    if (++n == mods.limit) break;
  }
  const Error err = it.GetError();
  it.Release();
  return {n, err};
}

// Appends the export line of one record to *dst: the bytes exportWalk hands to the output.
void appendLine(const Modifiers& mods, std::string_view key, std::string_view value,
                std::string* dst) {
  if (mods.format == Format::kText && !mods.keys) {
    dst->append(key);
    dst->push_back('\t');
    dst->append(value);
  } else {
    AppendEncoded(mods.format, key, dst);
    if (!mods.keys) {
      dst->push_back('\t');
      AppendEncoded(mods.format, value, dst);
    }
  }
  dst->push_back('\n');
}

// The parts of a walk: one snapshot, and the keys between the parts (part i ends before
// keys[i]; the last part ends with the range).
struct partPlan {
  SnapshotPtr snap;
  std::vector<std::string> keys;
  unsigned threads = 0;

  size_t parts() const { return keys.size() + 1; }

  // The iterator of part i over range, not moved yet: for part 0 the single walk's, for the
  // others one from the part's first key to the range's end (see the file comment). The blocks
  // of a walk over many tables would only push the others out of the block cache.
  iterator::IteratorPtr newIterator(const util::Range& range, size_t i) const {
    if (i == 0) return snap->NewIterator(walkRange(range), &kScanRead);
    return from(keys[i - 1], range);
  }
  // An iterator from key to the range's end, not moved yet.
  iterator::IteratorPtr from(const std::string& key, const util::Range& range) const {
    util::Range r{key, range.Limit};
    return snap->NewIterator(&r, &kScanRead);
  }
  // The first key past part i, or null for the last part.
  const std::string* end(size_t i) const { return i < keys.size() ? &keys[i] : nullptr; }
};

// Plans the walk of range in parts, or gives none when one walk is the way: one thread asked
// for, too few bytes for two parts, no keys to split at (a database still all in its memory
// table), or no snapshot.
std::optional<partPlan> planParts(DB& db, const util::Range& range, const ScanOptions& so) {
  unsigned threads = so.threads;
  if (threads == 0)
    threads = std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxScanThreads);
  if (threads < 2) return std::nullopt;
  auto [sizes, serr] = db.SizeOf({range});
  if (serr || sizes.empty()) return std::nullopt;
  const uint64_t bySize = sizes[0] / std::max<uint64_t>(so.minPartBytes, 1);
  const int parts = static_cast<int>(std::min(bySize, kMaxParts));
  if (parts < 2) return std::nullopt;
  auto [keys, kerr] = db.SplitKeys(&range, parts);
  if (kerr || keys.empty()) return std::nullopt;
  auto [snap, snerr] = db.GetSnapshot();
  if (snerr) return std::nullopt;
  partPlan plan{std::move(snap), std::move(keys), 0};
  plan.threads = static_cast<unsigned>(std::min<size_t>(threads, plan.parts()));
  return plan;
}

// Threads that walk the parts 0..n-1, taking them in order, one at a time each, until all are
// taken or `stop` is set. With a window, a part is started only once the caller has allowed
// parts up to it (`allowBelow`): export allows the parts within a window of the one it prints,
// so that walkers that are faster than the output do not lay out part after part ahead of it
// (each finished part keeps its lines until it is printed). Joined by join() or the destructor.
class partWalkers {
 public:
  partWalkers(size_t n, unsigned threads, const std::atomic<bool>& stop,
              std::function<void(size_t)> walk, size_t window = 0)
      : n_(n), stop_(stop), walk_(std::move(walk)), limit_(window == 0 ? n : window) {
    for (unsigned t = 0; t < threads; t++) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // the threads started so far walk every part
      }
    }
  }
  ~partWalkers() { join(); }
  partWalkers(const partWalkers&) = delete;
  partWalkers& operator=(const partWalkers&) = delete;

  // Whether any thread runs: without one, no part is walked.
  bool started() const { return !threads_.empty(); }
  // Lets the walkers start every part below limit.
  void allowBelow(size_t limit) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (limit <= limit_) return;
      limit_ = limit;
    }
    cv_.notify_all();
  }
  // Joins the threads; with `stop` set, a walker waiting for its part to be allowed gives up.
  void join() {
    { std::lock_guard<std::mutex> l(mu_); }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      if (stop_.load(std::memory_order_acquire)) return;
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= n_) return;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return i < limit_ || stop_.load(std::memory_order_acquire); });
      }
      if (stop_.load(std::memory_order_acquire)) return;
      walk_(i);
    }
  }

  const size_t n_;
  const std::atomic<bool>& stop_;
  const std::function<void(size_t)> walk_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t limit_;  // guarded by mu_: parts below it may start
  std::vector<std::thread> threads_;
};

// The export lines of one part on their way from its walker to the printer.
class partOutput {
 public:
  struct chunk {
    std::string bytes;     // whole lines
    uint64_t records = 0;  // the records they hold
  };
  // How a part's walker ended.
  struct ending {
    Error err;
    // The key of a record too large for a chunk, at which the walker stopped without error:
    // the printer walks the rest of the part itself, printing such records straight from the
    // iterator, so that a huge value is never copied.
    std::optional<std::string> resume;
  };

  // Hands a chunk to the printer, first waiting while kPartBufferBytes wait already. False
  // (the chunk dropped) once the walk is stopped.
  bool put(chunk c, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return bytes_ < kPartBufferBytes || stop.load(std::memory_order_acquire); });
    if (stop.load(std::memory_order_acquire)) return false;
    bytes_ += c.bytes.size();
    chunks_.push_back(std::move(c));
    cv_.notify_all();
    return true;
  }
  // The part's end: its last chunk (may be empty) and how the walk ended.
  void finish(chunk c, ending e) {
    std::lock_guard<std::mutex> l(mu_);
    if (!c.bytes.empty()) {
      bytes_ += c.bytes.size();
      chunks_.push_back(std::move(c));
    }
    end_ = std::move(e);
    done_ = true;
    cv_.notify_all();
  }
  // The next chunk, waiting for it; false at the part's end, with how it ended in *e.
  bool take(chunk* c, ending* e) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !chunks_.empty() || done_; });
    if (chunks_.empty()) {
      *e = end_;
      return false;
    }
    *c = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= c->bytes.size();
    cv_.notify_all();
    return true;
  }
  // Wakes a walker waiting in put, after the stop flag was set.
  void wake() {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<chunk> chunks_;
  size_t bytes_ = 0;
  bool done_ = false;
  ending end_;
};

// Walks part i of an export into po.
void exportPart(const partPlan& plan, const util::Range& range, size_t i, const Modifiers& mods,
                partOutput& po, const std::atomic<bool>& stop) {
  iterator::IteratorPtr it = plan.newIterator(range, i);
  const std::string* end = plan.end(i);
  partOutput::chunk c;
  partOutput::ending e;
  c.bytes.reserve(kChunkBytes + 4096);
  for (bool ok = it->First(); ok; ok = it->Next()) {
    if (end && it->Key() >= *end) break;
    if (it->Key().size() + it->Value().size() >= kChunkBytes) {
      e.resume = std::string(it->Key());
      break;
    }
    appendLine(mods, it->Key(), it->Value(), &c.bytes);
    c.records++;
    if (c.bytes.size() >= kChunkBytes) {
      if (!po.put(std::move(c), stop)) break;
      c = partOutput::chunk();
      c.bytes.reserve(kChunkBytes + 4096);
    }
  }
  e.err = it->GetError();
  it->Release();
  po.finish(std::move(c), std::move(e));
}

// Export in parts; nothing when the range is better walked in one piece (then nothing was
// printed).
std::optional<Error> exportInParts(DB& db, Output& out, const Modifiers& mods,
                                   const util::Range& range, const ScanOptions& so) {
  std::optional<partPlan> plan = planParts(db, range, so);
  if (!plan) return std::nullopt;
  std::atomic<bool> stop{false};
  std::vector<partOutput> outs(plan->parts());
  // Parts within a window of the one being printed: every walker has a part while the printer
  // drains one, and at most kPartBufferBytes wait in each of them.
  const size_t window = plan->threads + 2;
  partWalkers walkers(
      plan->parts(), plan->threads, stop,
      [&](size_t i) { exportPart(*plan, range, i, mods, outs[i], stop); }, window);
  if (!walkers.started()) return std::nullopt;
  const auto stopAll = [&] {
    stop.store(true, std::memory_order_release);
    for (partOutput& po : outs) po.wake();
    walkers.join();
  };
  // What the single walk prints after the records printed so far, and its error (see the file
  // comment).
  uint64_t printed = 0;
  const auto oneWalk = [&] {
    stopAll();
    iterator::IteratorPtr it = plan->snap->NewIterator(walkRange(range));
    return exportWalk(*it, out, mods, printed);
  };
  for (size_t i = 0; i < outs.size(); i++) {
    walkers.allowBelow(i + window);
    partOutput::chunk c;
    partOutput::ending e;
    while (outs[i].take(&c, &e)) {
      out.Lines(c.bytes);
      printed += c.records;
      if (out.Err()) {
        stopAll();
        return out.Flush();
      }
    }
    if (e.err) return oneWalk();
    if (e.resume) {
      iterator::IteratorPtr it = plan->from(*e.resume, range);
      printed += printWalk(*it, out, mods, 0, plan->end(i));
      const Error err = it->GetError();
      it->Release();
      if (out.Err()) {
        stopAll();
        return out.Flush();
      }
      if (err) return oneWalk();
    }
  }
  walkers.join();
  return out.Flush();
}

// Count in parts; nothing when the range is better walked in one piece.
std::optional<Result<uint64_t>> countInParts(DB& db, const util::Range& range,
                                             const ScanOptions& so) {
  std::optional<partPlan> plan = planParts(db, range, so);
  if (!plan) return std::nullopt;
  std::atomic<bool> stop{false};
  std::vector<Result<uint64_t>> counts(plan->parts());
  {
    partWalkers walkers(plan->parts(), plan->threads, stop, [&](size_t i) {
      iterator::IteratorPtr it = plan->newIterator(range, i);
      const std::string* end = plan->end(i);
      uint64_t n = 0;
      for (bool ok = it->First(); ok; ok = it->Next()) {
        if (end && it->Key() >= *end) break;
        if (++n % kStopCheckRecords == 0 && stop.load(std::memory_order_acquire)) break;
      }
      counts[i] = {n, it->GetError()};
      it->Release();
      // The count of a damaged range is the single walk's: the other parts need not finish.
      if (counts[i].err) stop.store(true, std::memory_order_release);
    });
    if (!walkers.started()) return std::nullopt;
  }
  uint64_t total = 0;
  for (const Result<uint64_t>& c : counts) {
    if (c.err) {
      iterator::IteratorPtr it = plan->snap->NewIterator(walkRange(range));
      return countWalk(*it, Modifiers());
    }
    total += c.value;
  }
  return Result<uint64_t>{total, Error()};
}

}  // namespace

Error ExportRecords(DB& db, Output& out, const Modifiers& mods, const ScanOptions& so) {
  // An empty range or a limit of 0 prints nothing and opens no iterator.
  const std::optional<util::Range> range = mods.KeyRange();
  if (!range || mods.limit == 0u) return out.Flush();
  if (!mods.reverse && !mods.limit) {
    if (std::optional<Error> err = exportInParts(db, out, mods, *range, so)) return *err;
  }
  // The range bounds the iterator itself, so a narrow range reads only the blocks it covers.
  iterator::IteratorPtr it = db.NewIterator(walkRange(*range), nullptr);
  return exportWalk(*it, out, mods, 0);
}

Result<uint64_t> CountRecords(DB& db, const Modifiers& mods, const ScanOptions& so) {
  const std::optional<util::Range> range = mods.KeyRange();
  if (!range || mods.limit == 0u) return {0, Error()};
  if (!mods.limit) {
    if (std::optional<Result<uint64_t>> r = countInParts(db, *range, so)) return *r;
  }
  iterator::IteratorPtr it = db.NewIterator(walkRange(*range), nullptr);
  return countWalk(*it, mods);
}

}  // namespace leveldb::cli
