// The journal: a stream of records that survives torn writes.
//
// The stream is cut into blocks of 32768 bytes. Each record is stored as one or more chunks
// that never cross a block boundary; a chunk is a 7-byte header (masked CRC-32C of the type
// byte and the data, little-endian uint32; data length, little-endian uint16; type: 1 full,
// 2 first, 3 middle, 4 last) followed by its data. Fewer than 7 bytes left at the end of a block
// are zero-filled. The write-ahead journals ("%06d.log", one batch per record) and the
// manifests ("MANIFEST-%06d", one session record per record) both use it.
//
// Writing:
//   journal::Writer jw(&sink);                 // sink: any storage::ByteWriter, not owned
//   auto [rec, err] = jw.Next();               // start a record
//   rec.Write("part one"); rec.Write("part two");
//   jw.Flush();                                // hand buffered bytes to the sink
// Reading:
//   journal::Reader jr(&source, &dropper, /*strict=*/false, /*checksum=*/true);
//   for (;;) {
//     auto [rec, err] = jr.Next();
//     if (err == storage::ErrEOF()) break;     // clean end
//     if (err) return err;
//     std::string payload;
//     if (Error e = rec.ReadAll(&payload)) ...  // ErrUnexpectedEOF(): record torn, skip it
//   }
//
// Neither side locks: one thread uses a Writer or Reader at a time. Each owns one 32 KiB block
// buffer for its life. Record writers and readers handed out by `Next` are small values bound
// to their journal object; they become stale (their calls fail) at the next `Next`, `Flush`,
// `Reset` or `Close`, and must not outlive the journal object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "leveldb/errors/error.h"
#include "leveldb/storage/io.h"

namespace leveldb::journal {

inline constexpr size_t kBlockSize = 32768;
inline constexpr size_t kHeaderSize = 7;

// Chunk types as stored in the header.
enum ChunkType : uint8_t {
  kFullChunk = 1,
  kFirstChunk = 2,
  kMiddleChunk = 3,
  kLastChunk = 4,
};

// Damage found while reading: `size` bytes were dropped for `reason` ("checksum mismatch",
// "zero header", "chunk length overflows block", "orphan chunk", "missing chunk part",
// "bad chunk type", "record torn"). Message
// "leveldb/journal: block/chunk corrupted: <reason> (<size> bytes)".
// A strict reader's sticky error is this wrapped in errors::ErrCorrupted.
class ErrCorrupted : public ErrorBase {
 public:
  ErrCorrupted(int64_t size, std::string reason) : size(size), reason(std::move(reason)) {}
  std::string Text() const override;

  int64_t size;
  std::string reason;
};

// Told about every piece of damage, skipped or not, before the reader goes on.
class Dropper {
 public:
  virtual ~Dropper() = default;
  virtual void Drop(const Error& err) = 0;
};

// "leveldb/journal: closed Writer": the sticky error of a closed Writer. Compared by identity.
const Error& ErrClosedWriter();

// True when err is the stale-reader or stale-writer error ("leveldb/journal: stale reader",
// "leveldb/journal: stale writer"; made afresh each time).
bool IsStale(const Error& err);

class Writer;
class Reader;

// The writer of one record, from `Writer::Next`. Copyable; stale after the next
// `Next`/`Flush`/`Reset`/`Close` of its Writer.
class SingleWriter final : public storage::ByteWriter {
 public:
  SingleWriter() = default;
  // Appends data to the record; returns data.size() or the error (stale, or the writer's
  // sticky error).
  Result<size_t> Write(std::string_view data) override;

 private:
  friend class Writer;
  SingleWriter(Writer* w, uint64_t seq) : w_(w), seq_(seq) {}
  Writer* w_ = nullptr;
  uint64_t seq_ = 0;
};

class Writer {
 public:
  // w is not owned and must outlive the writer (or the next `Reset`). When w is also a
  // storage::Flusher, `Flush` calls its Flush.
  explicit Writer(storage::ByteWriter* w);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Ends the previous record and starts a new one.
  [[nodiscard]] Result<SingleWriter> Next();

  // Next() plus one Write: the whole record in one call.
  [[nodiscard]] Error WriteRecord(std::string_view record);

  // Hands everything buffered to the sink (then the sink's Flush, if any). Records must be
  // complete before: the current record writer becomes stale.
  [[nodiscard]] Error Flush();

  // Writes out what is pending for the old sink (returning that outcome, or none if an error
  // was already set), then starts over on w as a new writer, error cleared.
  [[nodiscard]] Error Reset(storage::ByteWriter* w);

  // Writes out what is pending; afterwards every call returns ErrClosedWriter(). The sink is
  // not closed.
  [[nodiscard]] Error Close();

  // The sticky error, none while healthy.
  const Error& GetError() const { return err_; }

 private:
  friend class SingleWriter;
  void fillHeader(bool last);
  void writeBlock();
  void writePending();
  Result<size_t> write(uint64_t seq, std::string_view data);

  storage::ByteWriter* w_;
  uint64_t seq_ = 0;  // generation; a SingleWriter of another generation is stale
  storage::Flusher* f_ = nullptr;
  size_t i_ = 0;          // offset in buf_ of the current chunk's header
  size_t j_ = 0;          // end of the current chunk
  size_t written_ = 0;    // bytes of buf_ already handed to the sink
  bool first_ = false;    // the current chunk is the first of its record
  bool pending_ = false;  // the current chunk's header is still to be filled
  Error err_;
  char buf_[kBlockSize];
};

// The reader of one record, from `Reader::Next`. Copyable; stale after the next `Next` or
// `Reset` of its Reader.
class SingleReader final : public storage::ByteReader {
 public:
  SingleReader() = default;
  // Copies up to n bytes of the record. At its end: 0 with storage::ErrEOF(). A record cut short
  // by damage or by the end of the stream ends with storage::ErrUnexpectedEOF() (non-strict)
  // or the strict reader's corruption.
  Result<size_t> Read(char* dst, size_t n) override;
  [[nodiscard]] Result<uint8_t> ReadByte();
  // Appends the rest of the record to out. Returns none at the record's clean end, else the
  // error Read gave.
  [[nodiscard]] Error ReadAll(std::string* out);

 private:
  friend class Reader;
  SingleReader(Reader* r, uint64_t seq) : r_(r), seq_(seq) {}
  Reader* r_ = nullptr;
  uint64_t seq_ = 0;
  Error err_;
};

class Reader {
 public:
  // r and dropper (may be null) are not owned. strict: damage other than orphan chunks ends
  // reading with a sticky corruption error instead of being skipped. checksum: verify chunk
  // checksums.
  Reader(storage::ByteReader* r, Dropper* dropper, bool strict, bool checksum);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next record. storage::ErrEOF() at the end of the stream (sticky); in strict mode a
  // corruption (sticky); a read error of the source as it came (not sticky).
  [[nodiscard]] Result<SingleReader> Next();

  // Returns the old sticky error and starts over on a new source, as a new reader.
  [[nodiscard]] Error Reset(storage::ByteReader* r, Dropper* dropper, bool strict, bool checksum);

  // Stream offset of the header of the record `Next` returned last (for messages).
  uint64_t RecordOffset() const { return rec_off_; }
  // Stream offset of the damage reported last to the dropper: the chunk header concerned, or
  // the end of the stream for a record cut short.
  uint64_t DamageOffset() const { return damage_off_; }

  // What the reader dropped so far, told apart by what follows the damage. A record cut short
  // by the end of the stream (its chunk runs past the end, or its last chunk is missing), or a
  // zero header with only zero bytes after it up to the end, is a torn end: what a crash in the
  // middle of an append leaves. Any other damage, and damage followed by more data, counts as
  // dropped. Damage that may still turn out to be a torn end is settled when the reader reads
  // on: at the next intact chunk it counts as dropped, at the end of the stream as torn.
  struct Drops {
    int dropCount = 0;        // pieces of damage counted as dropped
    int64_t bytes = 0;        // their bytes
    uint64_t offset = 0;      // stream offset of the first of them
    bool torn = false;        // the stream ends in a torn record
    int64_t tornBytes = 0;    // bytes of the torn end, from tornOffset to the end of the stream
    uint64_t tornOffset = 0;  // stream offset where the torn end begins
    bool dropped() const { return dropCount > 0; }
  };
  const Drops& Dropped() const { return drops_; }

 private:
  friend class SingleReader;
  Error corrupt(int64_t size, const char* reason, bool skippable);
  Error nextChunk(bool first);
  // Counts damage at off of size bytes; maybeTorn when nothing but zeros or the end of the
  // stream was seen after it yet.
  void noteDamage(uint64_t off, int64_t size, bool maybeTorn);
  // Damage still pending as a possible torn end is dropped: more data followed it.
  void settleDropped();
  // The end of the stream: damage still pending is the torn end.
  void settleTorn();

  storage::ByteReader* r_;
  Dropper* dropper_;
  bool strict_;
  bool checksum_;
  uint64_t seq_ = 0;
  size_t i_ = 0;            // read position in the current chunk's data
  size_t j_ = 0;            // end of the current chunk's data
  size_t n_ = 0;            // valid bytes in buf_
  bool last_ = true;        // the current chunk ends its record
  size_t rec_size_ = 0;     // data bytes of the open record's chunks so far
  uint64_t block_off_ = 0;  // stream offset of buf_[0]
  uint64_t next_off_ = 0;   // stream offset of the next block to read
  uint64_t rec_off_ = 0;
  uint64_t damage_off_ = 0;
  Drops drops_;
  bool pending_ = false;      // damage that may be a torn end awaits what follows
  uint64_t pending_off_ = 0;  // its offset
  int64_t pending_size_ = 0;  // and size
  Error err_;
  char buf_[kBlockSize];
};

}  // namespace leveldb::journal
