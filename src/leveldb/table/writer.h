// Writing a table file.
//
// `Writer` builds one table from entries appended in strictly increasing key order (under the
// options' comparer) and writes it to a byte sink from start to end:
//
//   table::Writer w(&sink, &options);       // options may be null: all defaults
//   for (...) if (auto err = w.Append(key, value)) return err;
//   if (auto err = w.Close()) return err;   // index, filter, meta-index and footer
//   uint64_t size = w.BytesLen();
//
// Data blocks are cut when their estimated size reaches `BlockSize`; each is compressed with
// Snappy when the options ask for it (the default), whatever the result's size. The filter
// block (only with a filter in the options) is always stored uncompressed. `Close` neither
// syncs nor closes the sink. After any error the writer is dead: every later call returns that
// error. A writer is used by one thread.
//
// With workers (the third argument, 0 by default), the data blocks are compressed and
// checksummed on that many threads of the writer's own while the caller goes on appending; at
// most a few blocks per worker are in flight. The workers also write the blocks to the sink,
// one at a time and in the order they were cut, so the file is byte for byte the one the
// writer makes without workers (the sink sees one thread at a time, but not always the
// caller's). What depends on a block's stored size (its index entry, the filter regions,
// `BytesLen`) is settled when the caller's thread takes the block back; `BytesLen` therefore
// waits for the blocks in flight, and `BytesLenAtLeast` waits only when they could decide its
// answer. A caller that cuts its output by size should ask `BytesLenAtLeast`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "leveldb/errors/error.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/io.h"
#include "leveldb/table/block_writer.h"
#include "leveldb/table/filter_block.h"
#include "leveldb/table/format.h"

namespace leveldb::table {

class Writer {
 public:
  // Takes from the options (copied; null means defaults): the comparer, the filter, the
  // compression, BlockSize and BlockRestartInterval. `w` must outlive the writer. workers > 0
  // compresses data blocks on that many threads (at most kMaxWorkers).
  Writer(storage::ByteWriter* w, const opt::Options* o, int workers = 0);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  static constexpr int kMaxWorkers = 8;

  // Appends an entry; key must sort after the previous one, else "leveldb/table: Writer: keys
  // are not in increasing order: %q, %q" (sticky).
  [[nodiscard]] Error Append(std::string_view key, std::string_view value);

  // Finishes the table. Afterwards every call returns "leveldb/table: writer is closed".
  [[nodiscard]] Error Close();

  // Index entries written so far, plus 1 when a data block is waiting for its index entry.
  int BlocksLen() const;
  // Entries appended.
  int EntriesLen() const { return nEntries; }
  // Bytes written to the sink so far (the file size after Close). With workers it first
  // stores every block in flight.
  int64_t BytesLen();
  // Whether BytesLen() >= n. With workers it waits for blocks in flight only while their
  // stored sizes could still decide the answer.
  bool BytesLenAtLeast(int64_t n);

 private:
  struct pipeline;

  [[nodiscard]] Result<blockHandle> writeBlock(std::string& buf, opt::Compression c);
  void flushPendingBH(const std::string_view* nextKey);
  [[nodiscard]] Error finishBlock();
  [[nodiscard]] Error submitBlock();
  // Stores the oldest block in flight; when it is not compressed yet, waits for it if wait is
  // set, else returns false with no error.
  [[nodiscard]] Result<bool> storeOldest(bool wait);
  // Stores the blocks in flight that are ready (all of them, waiting, when wait is set).
  [[nodiscard]] Error storeReady(bool wait);
  // The sticky error from a failed store, returned.
  Error fail(Error e);

  storage::ByteWriter* writer;
  Error err;
  opt::Options o;
  const comparer::Comparer* cmp;
  const filter::Filter* filter;
  opt::Compression compression;
  int blockSize;
  blockWriter dataBlock;
  blockWriter indexBlock;
  filterWriter filterBlock;
  blockHandle pendingBH;
  // The last data block cut still waits for its index key (the next key, or Close).
  bool sepOwed = false;
  uint64_t offset = 0;
  int nEntries = 0;
  // The compressed block. Never zero-filled, so that only the bytes the compressor writes take
  // memory: room for the largest output of a huge block costs little when it compresses well.
  std::unique_ptr<char[]> compressionScratch;
  size_t compressionScratchLen = 0;
  // The workers and the blocks in flight; null without workers.
  std::unique_ptr<pipeline> pipe;
};

// The same writer, on the heap.
std::unique_ptr<Writer> NewWriter(storage::ByteWriter* w, const opt::Options* o, int workers = 0);

}  // namespace leveldb::table
