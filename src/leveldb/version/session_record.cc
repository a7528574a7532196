/*
 * Builds, encodes and decodes one manifest edit. Setters and adders fill the record and mark each
 * field's tag in a bit mask; the encoder turns the fields into tagged varints and byte strings,
 * and the decoder feeds what it reads back through the same setters and adders, so both routes
 * leave the mask and the values in step. Decoding runs through a buffered reader whose first error
 * sticks, which lets a case read several parts and test for failure once. Merging folds a later
 * record into an earlier one, so records must be merged in manifest order.
 */
#include "leveldb/version/session_record.h"

#include <algorithm>

#include "leveldb/errors/errors.h"
#include "leveldb/util/format.h"
#include "leveldb/version/table_ops_internal.h"

namespace leveldb {

std::string ErrManifestCorrupted::Text() const {
  return util::Sprintf("leveldb: manifest corrupted (field '%s'): %s", Field.c_str(),
                       Reason.c_str());
}

Error newErrManifestCorrupted(std::optional<storage::FileInfo> file, std::string field,
                              std::string reason) {
  return errors::NewErrCorrupted(
      file, Error::Make<ErrManifestCorrupted>(std::move(field), std::move(reason)));
}

// The tag's bit in `hasRec`, not the value, says that a field is present. A zero that was set is
// therefore still encoded: `setJournalNum(0)` yields the bytes 02 00, while an unset journal
// number yields nothing.
void sessionRecord::setComparer(std::string name) {
  hasRec |= 1u << tagComparer;
  comparer = std::move(name);
}

void sessionRecord::setJournalNum(uint64_t n) {
  hasRec |= 1u << tagJournalNum;
  journalNum = n;
}

void sessionRecord::setPrevJournalNum(uint64_t n) {
  hasRec |= 1u << tagPrevJournalNum;
  prevJournalNum = n;
}

void sessionRecord::setNextFileNum(uint64_t n) {
  hasRec |= 1u << tagNextFileNum;
  nextFileNum = n;
}

void sessionRecord::setSeqNum(uint64_t n) {
  hasRec |= 1u << tagSeqNum;
  seqNum = n;
}

void sessionRecord::addCompPtr(int level, iKey ikey) {
  hasRec |= 1u << tagCompPtr;
  compPtrs.push_back(cpRecord{level, std::move(ikey)});
}

// Clears the bit together with the list, so `has(tagCompPtr)` keeps meaning that at least one
// entry is there. The other two resets follow the same rule.
void sessionRecord::resetCompPtrs() {
  hasRec &= ~(1u << tagCompPtr);
  compPtrs.clear();
}

void sessionRecord::addTable(int level, uint64_t num, uint64_t size, iKey imin, iKey imax) {
  hasRec |= 1u << tagAddTable;
  addedTables.push_back(atRecord{level, num, size, std::move(imin), std::move(imax)});
}

// Only the number, size and key bounds of `t` go into the record; the keys are copied, so `t` may
// go away afterwards.
void sessionRecord::addTableFile(int level, const tFile& t) {
  addTable(level, t.fd.num, t.size, t.imin, t.imax);
}

void sessionRecord::resetAddedTables() {
  hasRec &= ~(1u << tagAddTable);
  addedTables.clear();
}

void sessionRecord::delTable(int level, uint64_t num) {
  hasRec |= 1u << tagDelTable;
  deletedTables.push_back(dtRecord{level, num});
}

void sessionRecord::resetDeletedTables() {
  hasRec &= ~(1u << tagDelTable);
  deletedTables.clear();
}

// Single values are overwritten only when `o` has them, so an absent number in `o` keeps the
// earlier one. Lists are appended without cancelling: a table added here and deleted in `o` ends
// up in both lists. `o` must be another record, since the loops append to this record's lists
// while walking those of `o`.
void sessionRecord::merge(const sessionRecord& o) {
  if (o.has(tagComparer)) setComparer(o.comparer);
  if (o.has(tagJournalNum)) setJournalNum(o.journalNum);
  if (o.has(tagPrevJournalNum)) setPrevJournalNum(o.prevJournalNum);
  if (o.has(tagNextFileNum)) setNextFileNum(o.nextFileNum);
  if (o.has(tagSeqNum)) setSeqNum(o.seqNum);
  for (const auto& c : o.compPtrs) addCompPtr(c.level, c.ikey);
  for (const auto& d : o.deletedTables) delTable(d.level, d.num);
  for (const auto& a : o.addedTables) addTable(a.level, a.num, a.size, a.imin, a.imax);
}

// ---- Encoding ----

namespace {

// Writes seven bits per byte, lowest first, with the high bit set on all but the last byte. For
// 300 the first byte is 0xac (low bits 44 plus 0x80) and the remaining 2 is written as 0x02.
void putUvarint(std::string* dst, uint64_t v) {
  while (v >= 0x80) {
    dst->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  dst->push_back(static_cast<char>(v));
}

void putBytes(std::string* dst, std::string_view b) {
  putUvarint(dst, b.size());
  dst->append(b);
}

// Levels are non-negative ints; they are written as the uvarint of their value.
void putLevel(std::string* dst, int level) {
  // A negative level would be sign-extended into a huge ten-byte varint, which `readLevel`
  // rejects.
  putUvarint(dst, static_cast<uint64_t>(static_cast<int64_t>(level)));
}

}  // namespace

void sessionRecord::encodeTo(std::string* dst) const {
  if (has(tagComparer)) {
    putUvarint(dst, tagComparer);
    putBytes(dst, comparer);
  }
  if (has(tagJournalNum)) {
    putUvarint(dst, tagJournalNum);
    putUvarint(dst, journalNum);
  }
  if (has(tagNextFileNum)) {
    putUvarint(dst, tagNextFileNum);
    putUvarint(dst, nextFileNum);
  }
  if (has(tagSeqNum)) {
    putUvarint(dst, tagSeqNum);
    putUvarint(dst, seqNum);
  }
  // Each list entry repeats its tag, so no count is stored and an empty list takes no bytes.
  for (const auto& c : compPtrs) {
    putUvarint(dst, tagCompPtr);
    putLevel(dst, c.level);
    putBytes(dst, c.ikey.bytes());
  }
  for (const auto& d : deletedTables) {
    putUvarint(dst, tagDelTable);
    putLevel(dst, d.level);
    putUvarint(dst, d.num);
  }
  for (const auto& a : addedTables) {
    putUvarint(dst, tagAddTable);
    putLevel(dst, a.level);
    putUvarint(dst, a.num);
    putUvarint(dst, a.size);
    putBytes(dst, a.imin.bytes());
    putBytes(dst, a.imax.bytes());
  }
}

Error sessionRecord::encode(storage::ByteWriter& w) const {
  std::string buf;
  encodeTo(&buf);
  return w.Write(buf).err;
}

// ---- Decoding ----

namespace {

// Nine bytes carry 63 bits, so a 64-bit value needs at most a tenth byte holding one more.
constexpr int kMaxVarintLen64 = 10;

// Reads one record field by field. The first failure is kept in `err`; every later step then
// does nothing and yields zero values.
class recordDecoder {
 public:
  recordDecoder(storage::ByteReader& r, int numLevel) : r_(r), numLevel_(numLevel) {}

  Error err;

  // The next field header. False at a clean end of the record (nothing more to read) or on
  // error.
  bool readHeader(uint64_t* tag) {
    // Tells a clean end from a failure: both yield a zero tag, but only a failure sets `err`.
    bool end = false;
    *tag = readUvarint("field-header", /*mayEnd=*/true, &end);
    return !err && !end;
  }

  uint64_t readUvarint(const char* field) {
    bool end;
    return readUvarint(field, false, &end);
  }

  // A level, checked against the level count as a 64-bit value before it is narrowed.
  int readLevel(const char* field) {
    uint64_t v = readUvarint(field);
    if (err) return 0;
    // The sign test comes first because a negative count cast to unsigned would let nearly every
    // level through. With a count of 7, levels 0 to 6 pass.
    if (numLevel_ <= 0 || v >= static_cast<uint64_t>(numLevel_)) {
      corrupt(field, "invalid level number");
      return 0;
    }
    return static_cast<int>(v);
  }

  std::string readBytes(const char* field) {
    uint64_t len = readUvarint(field);
    std::string out;
    if (err) return out;
    // The length comes from the file: storage grows only with the bytes actually present, so a
    // length far beyond the record ends as a short read without a large allocation.
    while (out.size() < len) {
      if (pos_ == n_ && !fill(field)) return std::string();
      // Takes no more than the string still lacks, leaving the following field in the buffer. A
      // string longer than the buffer is gathered over several refills.
      size_t take = std::min<uint64_t>(len - out.size(), n_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
    return out;
  }

  // An internal key: at least its 8-byte trailer.
  iKey readKey(const char* field) {
    std::string b = readBytes(field);
    if (err) return iKey();
    // A key of exactly the trailer length passes; its user key is empty.
    if (b.size() < kIkeyTrailerLen) {
      corrupt(field, "key too short");
      return iKey();
    }
    return iKey(std::move(b));
  }

  // Keeps the first error, so the report names the field where decoding broke. No file is
  // attached, as the decoder knows only its reader.
  void corrupt(const char* field, std::string reason) {
    if (!err) err = newErrManifestCorrupted(std::nullopt, field, std::move(reason));
  }

 private:
  // Refills the buffer. False when nothing more can be read; `err` is then set (inside a byte
  // string every end of input is a short read).
  bool fill(const char* field) {
    // Overwrites the buffer, so it may be called only once `pos_` has reached `n_`. Bytes that
    // arrive along with an error are used; `e` is examined only when nothing was read.
    auto [n, e] = r_.Read(buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      n_ = n;
      return true;
    }
    if (!e || e == storage::ErrEOF() || e == storage::ErrUnexpectedEOF()) {
      // The record ended, or the journal dropped the rest of it.
      corrupt(field, "short read");
    } else {
      err = e;
    }
    return false;
  }

  // Sets `*end` only if input stops before the first byte and `mayEnd` allows it. An end after a
  // continuation byte is a short read.
  uint64_t readUvarint(const char* field, bool mayEnd, bool* end) {
    *end = false;
    if (err) return 0;
    uint64_t x = 0;
    int s = 0;
    for (int i = 0; i < kMaxVarintLen64; i++) {
      if (pos_ == n_) {
        auto [n, e] = r_.Read(buf_, sizeof buf_);
        if (n == 0) {
          // `ErrUnexpectedEOF` is not a clean end even between fields; otherwise a record cut
          // exactly there would pass as a shorter valid one.
          bool cleanEnd = !e || e == storage::ErrEOF();
          if (cleanEnd && i == 0 && mayEnd) {
            *end = true;
          } else if (cleanEnd || e == storage::ErrUnexpectedEOF()) {
            corrupt(field, "short read");
          } else {
            err = e;
          }
          return 0;
        }
        pos_ = 0;
        n_ = n;
      }
      uint8_t b = static_cast<uint8_t>(buf_[pos_++]);
      if (b < 0x80) {
        // At the tenth byte `s` is 63, leaving room for one bit. Nine 0xff bytes and 0x01 give the
        // largest 64-bit value; 0x02 in last place overflows.
        if (i == kMaxVarintLen64 - 1 && b > 1) break;
        return x | (static_cast<uint64_t>(b) << s);
      }
      x |= static_cast<uint64_t>(b & 0x7f) << s;
      s += 7;
    }
    // Reached by the break above or when ten bytes all had the continuation bit.
    corrupt(field, "binary: varint overflows a 64-bit integer");
    return 0;
  }

  storage::ByteReader& r_;
  int numLevel_;
  char buf_[4096];
  // Unread bytes lie in [`pos_`, `n_`); both start at zero, so the first access triggers a read.
  size_t pos_ = 0;
  size_t n_ = 0;
};

}  // namespace

Error sessionRecord::decode(storage::ByteReader& r) {
  recordDecoder d(r, numLevel);
  uint64_t tag;
  // Any error in a case makes the next `readHeader` return false, which ends the loop. A repeated
  // single field is accepted and its last value wins.
  while (d.readHeader(&tag)) {
    switch (tag) {
      case tagComparer: {
        std::string name = d.readBytes("comparer");
        if (!d.err) setComparer(std::move(name));
        break;
      }
      case tagJournalNum: {
        uint64_t v = d.readUvarint("journal-num");
        if (!d.err) setJournalNum(v);
        break;
      }
      case tagPrevJournalNum: {
        uint64_t v = d.readUvarint("prev-journal-num");
        if (!d.err) setPrevJournalNum(v);
        break;
      }
      case tagNextFileNum: {
        uint64_t v = d.readUvarint("next-file-num");
        if (!d.err) setNextFileNum(v);
        break;
      }
      case tagSeqNum: {
        uint64_t v = d.readUvarint("seq-num");
        if (!d.err) setSeqNum(v);
        break;
      }
      case tagCompPtr: {
        int level = d.readLevel("comp-ptr.level");
        iKey ikey = d.readKey("comp-ptr.ikey");
        if (!d.err) addCompPtr(level, std::move(ikey));
        break;
      }
      // Parts must be read in encoded order. After a failure the remaining reads do nothing, so
      // the one check keeps a half-read table out of the list.
      case tagAddTable: {
        int level = d.readLevel("add-table.level");
        uint64_t num = d.readUvarint("add-table.num");
        uint64_t size = d.readUvarint("add-table.size");
        iKey imin = d.readKey("add-table.imin");
        iKey imax = d.readKey("add-table.imax");
        if (!d.err) addTable(level, num, size, std::move(imin), std::move(imax));
        break;
      }
      case tagDelTable: {
        int level = d.readLevel("del-table.level");
        uint64_t num = d.readUvarint("del-table.num");
        if (!d.err) delTable(level, num);
        break;
      }
      default:
        // An unknown tag means the bytes that follow cannot be interpreted: reading them as
        // field headers could turn a payload into, say, a journal number.
        d.corrupt("field-header",
                  util::Sprintf("unknown tag %llu", static_cast<unsigned long long>(tag)));
        break;
    }
  }
  return d.err;
}

// Empty `data` succeeds and leaves the record unchanged, because the first header read meets a
// clean end.
Error sessionRecord::decode(std::string_view data) {
  storage::StringReader r(data);
  return decode(r);
}

}  // namespace leveldb
