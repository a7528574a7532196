#include "leveldb/table/writer.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/errors.h"
#include "leveldb/filter/filter.h"
#include "leveldb/util/crc.h"
#include "leveldb/util/format.h"
#include "leveldb/util/mutex.h"

namespace leveldb::table {

namespace {

std::unique_ptr<filter::FilterGenerator> generatorOf(const filter::Filter* f) {
  return f ? f->NewGenerator() : nullptr;
}

// Turns a finished block into its stored form: compressed into scratch (grown as needed) or
// left in buf, followed by the trailer. Returns the stored bytes. The one routine for every
// block, with or without workers, so that both make the same bytes.
std::string_view storeForm(std::string& buf, opt::Compression c, std::unique_ptr<char[]>& scratch,
                           size_t& scratchLen) {
  std::string_view out;
  if (c == opt::SnappyCompression) {
    // Room for the largest Snappy output plus the trailer.
    size_t need = snappyMaxCompressedLen(buf.size()) + kBlockTrailerLen;
    if (scratchLen < need) {
      scratch.reset();  // before the new one: a huge block is not held twice
      scratch = std::make_unique_for_overwrite<char[]>(need);
      scratchLen = need;
    }
    size_t n = snappyCompress(buf, scratch.get());
    scratch[n] = static_cast<char>(kBlockTypeSnappyCompression);
    out = std::string_view(scratch.get(), n + kBlockTrailerLen);
  } else {
    buf.append(kBlockTrailerLen, '\0');
    buf[buf.size() - kBlockTrailerLen] = static_cast<char>(kBlockTypeNoCompression);
    out = buf;
  }
  uint32_t crc = util::NewCRC(out.substr(0, out.size() - 4)).Value();
  putUint32LE(const_cast<char*>(out.data()) + out.size() - 4, crc);
  return out;
}

// The most bytes a block of n bytes can take stored.
uint64_t maxStoredLen(size_t n, opt::Compression c) {
  return (c == opt::SnappyCompression ? snappyMaxCompressedLen(n) : n) + kBlockTrailerLen;
}

}  // namespace

// A ring of block jobs shared by the writer's thread and its workers. The writer fills slot
// `submitted % size`, the workers claim slots in order (`taken`), and the writer stores them in
// order (`stored`), waiting for the oldest when it needs it; a slot is filled again only once
// stored, so at most `size` blocks are in flight. Waking a sleeping worker is a system call:
// the writer wakes them once half the ring waits, or before it waits itself, not per block.
//
// The workers also hand the stored forms to the sink, in order, one at a time (`writeMu`):
// the bytes are then copied from the cache of the core that made them, and the writer's thread
// only reads their lengths. Whoever holds writeMu writes every finished job from `written` on,
// so a job finished while another worker writes is written by that worker. The writer's thread
// uses the sink itself only once every job is written.
//
// Sleeping and waking go through mutexes and condition variables, each sleeper testing its
// condition under the mutex its waker takes: the workers sleep on workCv under idleMu, the
// writer's thread on writtenCv under writeMu. Atomic wait and notify would save the mutexes, but
// where the standard library has no futex (MinGW on Windows) it emulates them with a test of the
// value and a sleep that a notify can fall between, and the pipeline then sleeps for ever.
struct Writer::pipeline {
  // Cache-line aligned: the worker's writes to one job must not slow the writer's use of the
  // next.
  struct alignas(64) job {
    std::string raw;  // the finished block; without compression its trailer goes in place
    size_t rawLen = 0;
    std::unique_ptr<char[]> scratch;
    size_t scratchLen = 0;
    std::string_view out;  // the stored form, set by the worker
    std::string sep;       // its index key, when it came before the block was stored
    bool hasSep = false;
    std::string keys;  // the block's keys for the filter, end to end
    std::vector<uint32_t> keyLens;
    Error writeErr;                 // the sink's error for this block or one before it
    std::atomic<bool> done{false};  // set by the worker once out is ready
  };

  pipeline(int workers, opt::Compression c, storage::ByteWriter* sink)
      : jobs(8 * workers + 8), compression(c), sink(sink) {
    for (int i = 0; i < workers; i++) threads.emplace_back([this] { work(); });
  }
  ~pipeline() {
    {
      util::MutexLock l(idleMu);
      stop = true;
    }
    workCv.NotifyAll();
    for (auto& t : threads) t.join();
  }

  // A worker that tested for work under idleMu before the writer's thread took it sleeps
  // already and is woken; one that tests after sees every job submitted before.
  void wakeWorkers() {
    woken = submitted.load(std::memory_order_relaxed);
    { util::MutexLock l(idleMu); }
    workCv.NotifyAll();
  }

  // Hands the slot just filled to the workers.
  void submit() {
    uint64_t s = submitted.load(std::memory_order_relaxed) + 1;
    submitted.store(s, std::memory_order_release);
    if (s - woken >= jobs.size() / 2) wakeWorkers();
  }

  // Waits until job k is written, waking the workers first if some submitted job might not be
  // seen by them yet.
  void waitWritten(uint64_t k) {
    if (written.load(std::memory_order_acquire) > k) return;
    if (woken != submitted.load(std::memory_order_relaxed)) wakeWorkers();
    util::MutexLock l(writeMu);
    writerWaits = true;
    while (written.load(std::memory_order_relaxed) <= k) writtenCv.Wait(writeMu);
    writerWaits = false;
  }

  // Writes the finished jobs from `written` on, in order. After a failed write the later jobs
  // are not written; each carries the error instead.
  void writeInOrder() {
    util::MutexLock l(writeMu);
    uint64_t w = written.load(std::memory_order_relaxed);
    const uint64_t s = submitted.load(std::memory_order_acquire);
    const uint64_t from = w;
    for (; w < s; w++) {
      job& j = jobs[w % jobs.size()];
      if (!j.done.load(std::memory_order_acquire)) break;
      if (!sinkErr) sinkErr = sink->Write(j.out).err;
      j.writeErr = sinkErr;
    }
    if (w == from) return;
    written.store(w, std::memory_order_release);
    // Waking the writer is a system call: only when it waits.
    if (writerWaits) writtenCv.NotifyOne();
  }

  // Whether a submitted job is still unclaimed.
  bool workWaits() const {
    return taken.load(std::memory_order_acquire) < submitted.load(std::memory_order_acquire);
  }

  void work() {
    for (;;) {
      uint64_t t = taken.load(std::memory_order_acquire);
      if (t < submitted.load(std::memory_order_acquire)) {
        if (!taken.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
        job& j = jobs[t % jobs.size()];
        j.out = storeForm(j.raw, compression, j.scratch, j.scratchLen);
        j.done.store(true, std::memory_order_release);
        writeInOrder();
        continue;
      }
      util::MutexLock l(idleMu);
      while (!stop && !workWaits()) workCv.Wait(idleMu);
      // Jobs submitted before the stop are still made, so that a writer abandoned with blocks in
      // flight joins workers that are done.
      if (stop && !workWaits()) return;
    }
  }

  std::vector<job> jobs;
  const opt::Compression compression;
  // Each on a cache line of its own, and apart from the writer's fields below: a line
  // written by one thread and read by another costs both a transfer per write.
  alignas(64) std::atomic<uint64_t> submitted{0};  // written by the writer's thread only
  alignas(64) std::atomic<uint64_t> taken{0};      // the next job for a worker to claim
  alignas(64) std::atomic<uint64_t> written{0};    // jobs handed to the sink; stored under writeMu
  storage::ByteWriter* const sink;
  util::Mutex writeMu;
  util::CondVar writtenCv;  // the writer's thread waits here for written
  bool writerWaits GUARDED_BY(writeMu) = false;
  Error sinkErr GUARDED_BY(writeMu);
  alignas(64) util::Mutex idleMu;
  util::CondVar workCv;  // idle workers wait here for submitted or stop
  bool stop GUARDED_BY(idleMu) = false;
  alignas(64) uint64_t woken = 0;  // the writer's thread only: submitted when it last woke them
  uint64_t stored = 0;             // the writer's thread only
  uint64_t inFlightMax = 0;        // the writer's thread only: maxStoredLen of the unstored jobs
  std::string keys;                // the open block's keys for the filter
  std::vector<uint32_t> keyLens;
  std::vector<std::thread> threads;
};

Writer::Writer(storage::ByteWriter* w, const opt::Options* opts, int workers)
    : writer(w),
      o(opt::Or(opts)),
      cmp(o.GetComparer()),
      filter(o.GetFilter()),
      compression(o.GetCompression()),
      blockSize(o.GetBlockSize()),
      dataBlock(o.GetBlockRestartInterval()),
      indexBlock(1),
      filterBlock(generatorOf(filter)) {
  filterBlock.flush(0);
  if (workers > 0) {
    pipe = std::make_unique<pipeline>(std::min(workers, kMaxWorkers), compression, writer);
  }
}

// Out of line: the pipeline is complete only here.
Writer::~Writer() = default;

std::unique_ptr<Writer> NewWriter(storage::ByteWriter* w, const opt::Options* o, int workers) {
  return std::make_unique<Writer>(w, o, workers);
}

int Writer::BlocksLen() const {
  int n = indexBlock.nEntries;
  if (pendingBH.length > 0) n++;
  if (pipe) n += static_cast<int>(pipe->submitted - pipe->stored);
  return n;
}

int64_t Writer::BytesLen() {
  if (pipe && !err) (void)storeReady(true);
  return static_cast<int64_t>(offset);
}

bool Writer::BytesLenAtLeast(int64_t n) {
  const uint64_t want = n < 0 ? 0 : static_cast<uint64_t>(n);
  if (!pipe || err) return offset >= want;
  if (storeReady(false)) return offset >= want;
  // Each block stored raises offset by at most its bound: wait only while the blocks in
  // flight could still carry offset to want.
  while (offset < want && offset + pipe->inFlightMax >= want && pipe->stored < pipe->submitted) {
    if (storeOldest(true).err) break;
  }
  return offset >= want;
}

Result<blockHandle> Writer::writeBlock(std::string& buf, opt::Compression c) {
  std::string_view out = storeForm(buf, c, compressionScratch, compressionScratchLen);
  auto [n, err] = writer->Write(out);
  if (err) return {{}, err};
  blockHandle bh{offset, out.size() - kBlockTrailerLen};
  offset += out.size();
  return {bh, {}};
}

Error Writer::fail(Error e) {
  err = e;
  return err;
}

Result<bool> Writer::storeOldest(bool wait) {
  pipeline& p = *pipe;
  pipeline::job& j = p.jobs[p.stored % p.jobs.size()];
  if (p.written.load(std::memory_order_acquire) <= p.stored) {
    if (!wait) return {false, {}};
    p.waitWritten(p.stored);
  }
  if (j.writeErr) return {false, fail(j.writeErr)};
  blockHandle bh{offset, j.out.size() - kBlockTrailerLen};
  offset += j.out.size();
  p.stored++;
  p.inFlightMax -= maxStoredLen(j.rawLen, p.compression);
  if (j.hasSep) {
    char h[kMaxBlockHandleLen];
    size_t n = encodeBlockHandle(h, bh);
    indexBlock.append(j.sep, std::string_view(h, n));
  } else {
    // The newest block: its index key comes with the next key or at Close, as without
    // workers.
    pendingBH = bh;
  }
  // The filter sees the block's keys and then its end, in the order of the blocks.
  size_t at = 0;
  for (uint32_t len : j.keyLens) {
    filterBlock.add(std::string_view(j.keys).substr(at, len));
    at += len;
  }
  filterBlock.flush(offset);
  j.out = {};
  const size_t keep = 4 * static_cast<size_t>(blockSize) + (64 << 10);
  if (j.raw.capacity() > keep) std::string().swap(j.raw);
  if (j.scratchLen > keep) {
    j.scratch.reset();
    j.scratchLen = 0;
  }
  return {true, {}};
}

Error Writer::storeReady(bool wait) {
  while (pipe->stored < pipe->submitted) {
    auto [stored, e] = storeOldest(wait);
    if (e) return e;
    if (!stored) break;
  }
  return {};
}

Error Writer::submitBlock() {
  pipeline& p = *pipe;
  if (p.submitted - p.stored == p.jobs.size()) {
    if (Error e = storeOldest(true).err) return e;
  }
  pipeline::job& j = p.jobs[p.submitted % p.jobs.size()];
  j.raw.swap(dataBlock.buf);
  j.rawLen = j.raw.size();
  j.sep.clear();
  j.hasSep = false;
  j.keys.swap(p.keys);
  j.keyLens.swap(p.keyLens);
  p.keys.clear();
  p.keyLens.clear();
  p.inFlightMax += maxStoredLen(j.rawLen, compression);
  j.done.store(false, std::memory_order_relaxed);
  p.submit();
  sepOwed = true;
  dataBlock.reset();
  // A block made huge by one huge entry does not keep its memory for the rest of the table.
  const size_t keep = 4 * static_cast<size_t>(blockSize) + (64 << 10);
  if (dataBlock.buf.capacity() > keep) std::string().swap(dataBlock.buf);
  return storeReady(false);
}

void Writer::flushPendingBH(const std::string_view* nextKey) {
  if (!sepOwed) return;
  std::optional<std::string> sep;
  if (nextKey) {
    sep = cmp->Separator(std::string(), dataBlock.prevKey, *nextKey);
  } else if (!dataBlock.prevKey.empty()) {
    // The last key of an empty table is empty: its own successor. Not every comparer can take
    // an empty key (the internal-key comparer cannot), and the bytewise answer is the same.
    sep = cmp->Successor(std::string(), dataBlock.prevKey);
  }
  std::string_view key = sep ? std::string_view(*sep) : std::string_view(dataBlock.prevKey);
  if (pendingBH.length > 0) {
    char h[kMaxBlockHandleLen];
    size_t n = encodeBlockHandle(h, pendingBH);
    indexBlock.append(key, std::string_view(h, n));
  } else {
    // The block is still in flight: its entry is made when it is stored.
    pipeline::job& j = pipe->jobs[(pipe->submitted - 1) % pipe->jobs.size()];
    j.sep.assign(key);
    j.hasSep = true;
  }
  dataBlock.prevKey.clear();
  pendingBH = blockHandle{};
  sepOwed = false;
}

Error Writer::finishBlock() {
  dataBlock.finish();
  if (pipe) return submitBlock();
  auto [bh, err] = writeBlock(dataBlock.buf, compression);
  if (err) return err;
  pendingBH = bh;
  sepOwed = true;
  dataBlock.reset();
  // A block made huge by one huge entry does not keep its memory for the rest of the table.
  const size_t keep = 4 * static_cast<size_t>(blockSize) + (64 << 10);
  if (dataBlock.buf.capacity() > keep) std::string().swap(dataBlock.buf);
  if (compressionScratchLen > keep) {
    compressionScratch.reset();
    compressionScratchLen = 0;
  }
  filterBlock.flush(offset);
  return {};
}

Error Writer::Append(std::string_view key, std::string_view value) {
  if (err) return err;
  if (nEntries > 0 && cmp->Compare(dataBlock.prevKey, key) >= 0) {
    err = errors::New(
        util::Sprintf("leveldb/table: Writer: keys are not in increasing order: %s, %s",
                      util::Quote(dataBlock.prevKey).c_str(), util::Quote(key).c_str()));
    return err;
  }
  flushPendingBH(&key);
  dataBlock.append(key, value);
  if (!pipe) {
    filterBlock.add(key);
  } else if (filterBlock.generator) {
    // The filter must see the key after the blocks before it are stored.
    pipe->keys.append(key);
    pipe->keyLens.push_back(static_cast<uint32_t>(key.size()));
  }
  if (dataBlock.bytesLen() >= static_cast<size_t>(blockSize)) {
    if (auto e = finishBlock()) {
      err = e;
      return err;
    }
  }
  nEntries++;
  return {};
}

Error Writer::Close() {
  if (err) return err;
  if (dataBlock.nEntries > 0 || nEntries == 0) {
    if (auto e = finishBlock()) {
      err = e;
      return err;
    }
  }
  if (pipe) {
    if (auto e = storeReady(true)) return fail(e);
    pipe.reset();  // the workers are not needed for the rest
  }
  flushPendingBH(nullptr);

  blockHandle filterBH;
  filterBlock.finish();
  if (filterBlock.buf.Len() > 0) {
    std::string fb(filterBlock.buf.Bytes());
    auto [bh, e] = writeBlock(fb, opt::NoCompression);
    if (e) {
      err = e;
      return err;
    }
    filterBH = bh;
  }

  // The meta-index is built in the (now empty) data block writer.
  dataBlock.reset();
  if (filterBH.length > 0) {
    char h[kMaxBlockHandleLen];
    size_t n = encodeBlockHandle(h, filterBH);
    dataBlock.append("filter." + filter->Name(), std::string_view(h, n));
  }
  dataBlock.finish();
  auto [metaBH, merr] = writeBlock(dataBlock.buf, compression);
  if (merr) {
    err = merr;
    return err;
  }

  indexBlock.finish();
  auto [indexBH, ierr] = writeBlock(indexBlock.buf, compression);
  if (ierr) {
    err = ierr;
    return err;
  }

  std::string footer = encodeFooter(metaBH, indexBH);
  if (auto [n, e] = writer->Write(footer); e) {
    err = e;
    return err;
  }
  offset += kFooterLen;
  err = errors::New("leveldb/table: writer is closed");
  return {};
}

}  // namespace leveldb::table
