// Readers of the database's files that keep going past damage, shared by the verify, the
// repair (private to this folder) and the dump tool's table command (the block readers).
//
// Each reader takes a whole file's bytes or a byte stream and reports every problem it meets
// as a `finding` with the offset where it lies, instead of stopping at the first one as the
// engine's own readers do:
//   scanTable     every block of a table file; the entries of each readable data block
//   scanJournal   every chunk of a write-ahead journal; the records of each batch that decodes
//   replayManifest every record of a manifest, replayed into the state it describes
// Beneath scanTable, the pieces of a table file one at a time: readFooter, readTableBlock and
// walkBlock. They only read: nothing here writes a file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/keys/key.h"
#include "leveldb/version/session_record.h"
#include "leveldb/storage/fs.h"
#include "leveldb/storage/io.h"
#include "leveldb/table/format.h"

namespace leveldb::repair {

// One thing found wrong in a file: the offset (absent where the whole file is concerned) and
// what is wrong, with the check that failed.
struct finding {
  std::optional<uint64_t> offset;
  std::string what;
};

// The footer of a table file: the handles of its meta-index and index blocks, or what keeps
// them from being read.
struct footerRead {
  enum Fault {
    kNone,
    kTooSmall,        // the file is shorter than a footer
    kBadMagic,        // the footer's magic number is wrong
    kBadMetaHandle,   // the meta-index block handle does not decode
    kBadIndexHandle,  // the index block handle does not decode
  };
  Fault fault = kNone;
  uint64_t pos = 0;  // the footer's offset (0 when the file is too small)
  table::blockHandle meta, index;
};
footerRead readFooter(std::string_view file);

// One block of a table file as read from its handle.
struct blockRead {
  std::optional<std::string> data;    // the decoded contents; absent when they cannot be had
  std::vector<std::string> problems;  // what is wrong, in the order found, each naming its check
  bool outOfRange = false;            // the handle points outside the file's blocks
  bool compressed = false;            // stored with Snappy compression
};

// Reads the block at bh of the table file whose whole bytes are `file`: the handle must lie
// before the footer with room for the block trailer, the checksum must match and the contents
// must decode. A checksum mismatch ends the read unless `pastBadChecksum`, which decodes the
// contents all the same (for a dump that shows what is there).
blockRead readTableBlock(std::string_view file, const table::blockHandle& bh, bool pastBadChecksum);

// Walks the entries of the decoded block `bytes` (read from bh; `kind` names it in the errors
// of the block iterator, cmp orders its keys), calling `entry` for each in order. Returns why
// the walk ended before the block did (its restart array or an entry is damaged), or nothing.
std::optional<std::string> walkBlock(
    const std::string& bytes, const table::blockHandle& bh, std::string_view kind,
    const comparer::BasicComparer* cmp,
    const std::function<void(std::string_view key, std::string_view value)>& entry);

// What scanTable found in one table file.
struct tableScan {
  uint64_t entries = 0;     // entries of the readable data blocks
  int blocks = 0;           // data blocks the index names
  int badBlocks = 0;        // data blocks skipped as damaged
  bool unreadable = false;  // the footer or the index is damaged: no entry could be read
  std::string first, last;  // the smallest and largest internal key read (empty: none)
  uint64_t maxSeq = 0;      // the largest sequence number read
  std::vector<finding> problems;
};

// Walks the table file `data` block by block: the footer, the meta-index and filter blocks,
// the index, then every data block (checksum, decompression, restart array, entries), checking
// that every key is an internal key and that the keys rise through the whole table and stay
// within each block's index separator. Calls `entry` for each entry of every data block found
// sound, in file order; a damaged block is skipped whole and counted. Calls `done` (when given)
// after each data block, sound or not, with the offset where the block ends, for a progress
// report.
tableScan scanTable(std::string_view data, const iComparer& icmp,
                    const std::function<void(std::string_view ikey, std::string_view value)>& entry,
                    const std::function<void(uint64_t offset)>& done = {});

// What scanJournal found in one journal.
struct journalScan {
  uint64_t batches = 0;  // batches that decoded
  uint64_t records = 0;  // their records
  uint64_t skippedBatches = 0;
  uint64_t skippedBytes = 0;  // bytes of chunks dropped as damaged
  bool tornEnd = false;       // the last record was cut short by the end of the file
  uint64_t maxSeq = 0;        // the largest sequence number of a decoded record
  std::vector<finding> problems;
};

// Reads the journal of `size` bytes from r: every chunk's checksum, every batch's encoding.
// Calls `record` for each record of each batch that decodes whole, with its sequence number.
// A record cut short by the end of the file is what a crash leaves, not damage: it sets
// tornEnd and is no problem. Calls `done` (when given) after each batch, decoded or not, with
// the offset where its record starts, for a progress report.
journalScan scanJournal(storage::ByteReader& r, uint64_t size,
                        const std::function<void(uint64_t seq, kType kt, std::string_view key,
                                                 std::string_view value)>& record,
                        const std::function<void(uint64_t offset)>& done = {});

// The state that a manifest's records replay to.
struct manifestState {
  sessionRecord acc{64};                               // the numbers, merged over the records
  std::map<int, std::map<uint64_t, atRecord>> levels;  // level -> table number -> its record
  int records = 0;                                     // records that decoded
  bool dropped = false;            // a record was lost (damaged, undecodable or torn)
  bool droppedBeforeGood = false;  // ... and a good record followed it
  bool tornEnd = false;            // the last record was cut short by the end of the file
  uint64_t droppedBytes = 0;
  std::vector<finding> problems;  // every loss but a torn end
};

// Replays the manifest of `size` bytes from r, skipping what cannot be read and noting it.
manifestState replayManifest(storage::ByteReader& r, uint64_t size, int numLevel);

// Reads the whole file at path; the error of opening or reading it.
Result<std::string> readFile(storage::Fs& fs, const std::string& path);

// Names the database files of a directory: type -> number -> file name, and the foreign names.
struct dirFiles {
  std::map<storage::FileType, std::map<uint64_t, std::string>> byType;
  bool hasCurrent = false;
  std::vector<std::string> names;  // every name, as listed
};
Result<dirFiles> listDir(storage::Fs& fs, const std::string& dir);

// The journals an open replays: those from the manifest's journal number on, and the previous
// journal it names.
std::vector<uint64_t> journalsToReplay(const std::map<uint64_t, std::string>& present,
                                       uint64_t journalNum, uint64_t prevJournalNum);

}  // namespace leveldb::repair
