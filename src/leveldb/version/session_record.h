// Manifest records.
//
// The manifest is a journal whose every record is one encoded `sessionRecord`: an edit that sets
// database-wide numbers (comparer name, journal number, next file number, last sequence number),
// moves compaction pointers, and adds or deletes table files per level. The first record of a
// manifest is a snapshot of the whole state; each later record is a delta. Replaying the records
// in order through a `versionStaging` rebuilds the current version.
//
// Encoding. A record is a sequence of fields, each a uvarint tag followed by its value:
//
//   1  comparer          byte string (uvarint length + bytes)
//   2  journal number    uvarint
//   3  next file number  uvarint
//   4  sequence number   uvarint
//   5  compaction ptr    uvarint level, byte string internal key
//   6  deleted table     uvarint level, uvarint file number
//   7  added table       uvarint level, uvarint number, uvarint size, byte string imin, imax
//   9  prev journal num  uvarint (read, never written)
//
// `encode` writes the fields in that fixed order: the four numbers, then every compaction
// pointer, every deletion and every addition, each group in list order, whatever the order in
// which they were added.
//
// Decoding is strict: any field that cannot be read whole, an unknown tag, a level outside the
// record's level count and a key shorter than an internal-key trailer all make the record
// corrupted, reported as `errors::ErrCorrupted` around an `ErrManifestCorrupted` naming the field.
// A record that fails to decode must not be used at all.
//
// A record is plain data used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/keys/key.h"
#include "leveldb/storage/file_info.h"
#include "leveldb/storage/io.h"

namespace leveldb {

struct tFile;

// Field tags of a manifest record.
enum recordTag : int {
  tagComparer = 1,
  tagJournalNum = 2,
  tagNextFileNum = 3,
  tagSeqNum = 4,
  tagCompPtr = 5,
  tagDelTable = 6,
  tagAddTable = 7,
  // 8 is not used.
  tagPrevJournalNum = 9,
};

// The detail of a manifest record that does not decode, or of a recovered manifest that lacks a
// field: "leveldb: manifest corrupted (field '%s'): %s".
class ErrManifestCorrupted : public ErrorBase {
 public:
  ErrManifestCorrupted(std::string field, std::string reason)
      : Field(std::move(field)), Reason(std::move(reason)) {}
  std::string Text() const override;

  std::string Field;
  std::string Reason;
};

// An `errors::ErrCorrupted` of `file` (absent: none) around an `ErrManifestCorrupted`.
Error newErrManifestCorrupted(std::optional<storage::FileInfo> file, std::string field,
                              std::string reason);

// A compaction pointer: the largest key of the last compaction of `level`.
struct cpRecord {
  int level = 0;
  iKey ikey;
};

// A table added at `level`.
struct atRecord {
  int level = 0;
  uint64_t num = 0;
  uint64_t size = 0;
  iKey imin;
  iKey imax;
};

// A table deleted from `level`.
struct dtRecord {
  int level = 0;
  uint64_t num = 0;
};

class sessionRecord {
 public:
  // numLevel bounds the levels the decoder accepts; it is never encoded.
  explicit sessionRecord(int numLevel) : numLevel(numLevel) {}

  // Whether the field with that tag is present (for the three lists: whether an entry was
  // added since the last reset).
  bool has(int tag) const { return (hasRec & (1u << tag)) != 0; }

  void setComparer(std::string name);
  void setJournalNum(uint64_t n);
  void setPrevJournalNum(uint64_t n);
  void setNextFileNum(uint64_t n);
  void setSeqNum(uint64_t n);

  void addCompPtr(int level, iKey ikey);
  void resetCompPtrs();
  void addTable(int level, uint64_t num, uint64_t size, iKey imin, iKey imax);
  void addTableFile(int level, const tFile& t);
  void resetAddedTables();
  void delTable(int level, uint64_t num);
  void resetDeletedTables();

  // Appends the encoding to dst. The previous journal number is never written.
  void encodeTo(std::string* dst) const;
  // The encoding written with one `Write` to w (a journal record); w's error is returned.
  [[nodiscard]] Error encode(storage::ByteWriter& w) const;

  // Decodes one whole record read from r into this record, which should be fresh (fields are
  // set, lists appended to). r reports the end of the record with `storage::ErrEOF()`; a record
  // that the journal had to cut short ends with `storage::ErrUnexpectedEOF()`. Errors: a
  // corruption around `ErrManifestCorrupted` (see the file comment), or r's own read error
  // unchanged. On error the record is partly filled and must be discarded.
  [[nodiscard]] Error decode(storage::ByteReader& r);
  // The same over bytes in memory.
  [[nodiscard]] Error decode(std::string_view data);

  // Takes the single values present in `o` (comparer, the four numbers) and appends its three
  // lists to these. Used by recovery to accumulate the records of a manifest.
  void merge(const sessionRecord& o);

  int numLevel;
  uint32_t hasRec = 0;

  std::string comparer;
  uint64_t journalNum = 0;
  uint64_t prevJournalNum = 0;
  uint64_t nextFileNum = 0;
  uint64_t seqNum = 0;
  std::vector<cpRecord> compPtrs;
  std::vector<atRecord> addedTables;
  std::vector<dtRecord> deletedTables;
};

}  // namespace leveldb
