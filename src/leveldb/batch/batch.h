// Write batches: an ordered list of puts and deletes applied atomically.
//
// A batch keeps its records already in the journal encoding, so writing it to the journal
// costs no further encoding:
//
//   offset 0   8 bytes   seq: sequence number of the first record (uint64, little-endian)
//   offset 8   4 bytes   count of records (uint32, little-endian; read back as int32)
//   offset 12  records:  kind (1 byte: 0 deletion, 1 value), key length (uvarint), key,
//                        and for values: value length (uvarint), value
//
// Record i gets sequence number seq + i in the memory table.
//
//   Batch b;
//   b.Put("k", "v");
//   b.Delete("old");
//   journal.Write(b.Dump());
//
// Decoding is the validating path for journal bytes: every failure is a corruption error
// (without a file) wrapping an ErrBatchCorrupted, and no input reaches a fatal check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "leveldb/errors/error.h"
#include "leveldb/keys/key.h"

namespace leveldb {

namespace memdb {
class DB;
}

inline constexpr size_t batchHeaderLen = 12;
inline constexpr int batchGrowRecords = 3000;

// "leveldb: batch corrupted: %s".
class ErrBatchCorrupted : public ErrorBase {
 public:
  explicit ErrBatchCorrupted(std::string reason) : Reason(std::move(reason)) {}
  std::string Text() const override { return "leveldb: batch corrupted: " + Reason; }
  std::string Reason;
};

// A corruption error (no file) wrapping an ErrBatchCorrupted with the reason.
Error newErrBatchCorrupted(std::string reason);

// Receives a batch's records from Replay.
class BatchReplay {
 public:
  virtual ~BatchReplay() = default;
  virtual void Put(std::string_view key, std::string_view value) = 0;
  virtual void Delete(std::string_view key) = 0;
};

class Batch {
 public:
  // Appends a value record / a deletion record. Errors only for a key or value longer than
  // UINT32_MAX bytes (the batch is then unchanged).
  Error Put(std::string_view key, std::string_view value);
  Error Delete(std::string_view key);

  // Number of records.
  int Len() const { return rLen; }
  // Empties the batch for reuse, keeping its storage.
  void Reset();
  // The encoding (the batch's own buffer, valid until the batch changes).
  std::string_view Dump() { return encode(); }
  // Copies data, checks every record and that there are exactly as many as the header says,
  // and drops bytes after the last record. On error the batch is left empty.
  Error Load(std::string_view data);
  // Calls Put/Delete for each record in order; stops at the first malformed record.
  Error Replay(BatchReplay& r) const;

  // Engine-internal.

  void init(bool s) { sync = s; }
  // Appends p's records (and its sync flag).
  void append(const Batch& p);
  // Size estimate for the write path: sum of key + value + 8 per record.
  int64_t size() const { return bLen; }
  // Writes seq and the count into the header and returns the encoding.
  std::string_view encode();
  // Reads the header of data (copied into the batch); records are not examined. Errors: "too
  // short", "invalid sequence number" (below lowest, above kMaxSequence, or a last record
  // past kMaxSequence), "invalid records length" (negative count).
  Error decode(uint64_t lowest, std::string_view data);
  // Walks the records, calling f(i, kind, key, value) with views into the batch (value empty
  // for deletions); stops at the first error f returns. Errors: "invalid records length",
  // "bad record: invalid type", "bad record: invalid key length", "bad record: invalid value
  // length". Bytes after the last counted record are ignored.
  using recFunc =
      std::function<Error(int i, kType kt, std::string_view key, std::string_view value)>;
  Error decodeRec(const recFunc& f) const;
  // Inserts record i under newIkey(key, seq + i, kind). "invalid sequence number" (nothing
  // inserted) if the last record's number would pass kMaxSequence.
  Error memReplay(memdb::DB* mdb) const;
  // decode, then memReplay; a decode error leaves the table untouched.
  Error memDecodeAndReplay(uint64_t lowest, std::string_view data, memdb::DB* mdb);
  // Deletes the keys memReplay inserted; keys not found are ignored.
  Error revertMemReplay(memdb::DB* mdb) const;

  // The encoded bytes as they stand (the header may be stale until encode).
  std::string_view data() const { return data_; }

  uint64_t seq = 0;   // sequence number of the first record
  bool sync = false;  // sync the journal after writing this batch

 private:
  void grow(size_t n);
  void appendRec(kType kt, std::string_view key, std::string_view value);
  // Walks the records (calling *f when given); *end gets the offset after the last one.
  Error walk(const recFunc* f, size_t* end) const;

  std::string data_;  // header + records; empty in a new or reset batch
  int rLen = 0;       // number of records
  int64_t bLen = 0;   // see size()
};

}  // namespace leveldb
