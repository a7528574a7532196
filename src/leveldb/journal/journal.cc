// The journal writer and reader.
//
// Writer invariants (offsets into the one block buffer `buf_`):
//  1. written_ <= i_ + kHeaderSize <= j_ <= kBlockSize while a record is open: bytes
//     [written_, j_) are buffered, [i_, i_+7) is the header of the chunk being filled.
//  2. A chunk's header is filled exactly once, when the chunk ends (block full, next record,
//     flush): as "last" unless the record continues into the next block.
//  3. The sticky error `err_` stops every later write; only Reset clears it.
// Reader invariants:
//  1. [i_, j_) is the unread data of the current chunk, j_ <= n_ <= kBlockSize.
//  2. Damage is always handed to the dropper first; only then does strictness decide.
#include "leveldb/journal/journal.h"

#include <algorithm>
#include <cstring>

#include "leveldb/errors/errors.h"
#include "leveldb/util/crc.h"
#include "leveldb/util/format.h"

namespace leveldb::journal {
namespace {

const Error& errSkip() {
  static const Error e = errors::New("leveldb/journal: skipped");
  return e;
}

class staleError final : public ErrorBase {
 public:
  explicit staleError(const char* what) : what_(what) {}
  std::string Text() const override { return std::string("leveldb/journal: stale ") + what_; }

 private:
  const char* what_;
};

inline void put32(char* p, uint32_t v) {
  for (int k = 0; k < 4; k++) p[k] = static_cast<char>(v >> (8 * k));
}
inline void put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
}
inline uint32_t get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}
inline uint16_t get16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | u[1] << 8);
}

}  // namespace

std::string ErrCorrupted::Text() const {
  return util::Sprintf("leveldb/journal: block/chunk corrupted: %s (%lld bytes)", reason.c_str(),
                       static_cast<long long>(size));
}

const Error& ErrClosedWriter() {
  static const Error e = errors::New("leveldb/journal: closed Writer");
  return e;
}

bool IsStale(const Error& err) { return errors::As<staleError>(err) != nullptr; }

// ---- Writer ----

Writer::Writer(storage::ByteWriter* w) : w_(w), f_(dynamic_cast<storage::Flusher*>(w)) {}

void Writer::fillHeader(bool last) {
  if (i_ + kHeaderSize > j_ || j_ > kBlockSize) util::Fatal("leveldb/journal: bad writer state");
  uint8_t type;
  if (last) {
    type = first_ ? kFullChunk : kLastChunk;
  } else {
    type = first_ ? kFirstChunk : kMiddleChunk;
  }
  buf_[i_ + 6] = static_cast<char>(type);
  uint32_t crc = util::NewCRC(std::string_view(buf_ + i_ + 6, j_ - i_ - 6)).Value();
  put32(buf_ + i_, crc);
  put16(buf_ + i_ + 4, static_cast<uint16_t>(j_ - i_ - kHeaderSize));
}

void Writer::writeBlock() {
  err_ = w_->Write(std::string_view(buf_ + written_, kBlockSize - written_)).err;
  i_ = 0;
  j_ = kHeaderSize;
  written_ = 0;
}

void Writer::writePending() {
  if (err_) return;
  if (pending_) {
    fillHeader(true);
    pending_ = false;
  }
  err_ = w_->Write(std::string_view(buf_ + written_, j_ - written_)).err;
  written_ = j_;
}

Result<SingleWriter> Writer::Next() {
  seq_++;
  if (err_) return {{}, err_};
  if (pending_) fillHeader(true);
  i_ = j_;
  j_ = i_ + kHeaderSize;
  if (j_ > kBlockSize) {
    std::memset(buf_ + i_, 0, kBlockSize - i_);
    writeBlock();
    if (err_) return {{}, err_};
  }
  first_ = true;
  pending_ = true;
  return {SingleWriter(this, seq_), {}};
}

Error Writer::WriteRecord(std::string_view record) {
  auto [w, err] = Next();
  if (err) return err;
  return w.Write(record).err;
}

Result<size_t> Writer::write(uint64_t seq, std::string_view p) {
  if (seq != seq_) return {0, Error::Make<staleError>("writer")};
  if (err_) return {0, err_};
  size_t n = p.size();
  while (!p.empty()) {
    if (j_ == kBlockSize) {
      fillHeader(false);
      writeBlock();
      if (err_) return {0, err_};
      first_ = false;
    }
    size_t k = std::min(p.size(), kBlockSize - j_);
    std::memcpy(buf_ + j_, p.data(), k);
    j_ += k;
    p.remove_prefix(k);
  }
  return {n, {}};
}

Result<size_t> SingleWriter::Write(std::string_view data) {
  if (!w_) return {0, Error::Make<staleError>("writer")};
  return w_->write(seq_, data);
}

Error Writer::Flush() {
  seq_++;
  writePending();
  if (!err_ && f_) err_ = f_->Flush();
  return err_;
}

Error Writer::Reset(storage::ByteWriter* w) {
  seq_++;
  Error result;
  if (!err_) {
    writePending();
    result = err_;
  }
  w_ = w;
  f_ = dynamic_cast<storage::Flusher*>(w);
  i_ = j_ = written_ = 0;
  first_ = pending_ = false;
  err_ = {};
  return result;
}

Error Writer::Close() {
  seq_++;
  writePending();
  if (err_) return err_;
  err_ = ErrClosedWriter();
  return {};
}

// ---- Reader ----

Reader::Reader(storage::ByteReader* r, Dropper* dropper, bool strict, bool checksum)
    : r_(r), dropper_(dropper), strict_(strict), checksum_(checksum) {}

Error Reader::corrupt(int64_t size, const char* reason, bool skippable) {
  Error c = Error::Make<ErrCorrupted>(size, reason);
  if (dropper_) dropper_->Drop(c);
  if (!strict_ || skippable) return errSkip();
  err_ = errors::NewErrCorrupted(std::nullopt, c);
  return err_;
}

void Reader::noteDamage(uint64_t off, int64_t size, bool maybeTorn) {
  if (!maybeTorn) {
    settleDropped();
    if (drops_.dropCount == 0) drops_.offset = off;
    drops_.dropCount++;
    drops_.bytes += size;
    return;
  }
  if (!pending_) {
    pending_ = true;
    pending_off_ = off;
    pending_size_ = 0;
  }
  pending_size_ += size;
}

void Reader::settleDropped() {
  if (!pending_) return;
  pending_ = false;
  if (drops_.dropCount == 0) drops_.offset = pending_off_;
  drops_.dropCount++;
  drops_.bytes += pending_size_;
}

void Reader::settleTorn() {
  if (!pending_) return;
  pending_ = false;
  drops_.torn = true;
  drops_.tornOffset = pending_off_;
  drops_.tornBytes = pending_size_;
}

Error Reader::nextChunk(bool first) {
  for (;;) {
    if (j_ + kHeaderSize <= n_) {
      size_t h = j_;
      uint32_t checksum = get32(buf_ + h);
      uint16_t length = get16(buf_ + h + 4);
      uint8_t type = static_cast<uint8_t>(buf_[h + 6]);
      damage_off_ = block_off_ + h;
      // maybeTorn: the damage may be the end of a write cut short, if nothing but zeros (or
      // the end of the stream) follows it.
      auto dropBlock = [&](const char* reason, bool maybeTorn) {
        int64_t size = static_cast<int64_t>(n_ - h);
        // A torn append inside a record tears the whole record, from its first chunk on.
        uint64_t from = !first && maybeTorn ? rec_off_ : damage_off_;
        noteDamage(from, static_cast<int64_t>(block_off_ + n_ - from), maybeTorn);
        i_ = j_ = n_;
        return corrupt(size, reason, false);
      };
      if (checksum == 0 && length == 0 && type == 0) {
        // Zeros up to the end of the block may be space the file system allotted to an append
        // that never reached the disk.
        bool zeros = std::all_of(buf_ + h, buf_ + n_, [](char c) { return c == 0; });
        return dropBlock("zero header", zeros);
      }
      if (h + kHeaderSize + length > n_) {
        // In the short last block the chunk runs past the end of the stream: a torn append.
        // A full block cannot hold such a chunk.
        return dropBlock("chunk length overflows block", n_ < kBlockSize);
      }
      if (checksum_ &&
          checksum != util::NewCRC(std::string_view(buf_ + h + 6, 1 + length)).Value()) {
        return dropBlock("checksum mismatch", false);
      }
      if (type == 0 || type > kLastChunk) {
        // The header is intact (its checksum held or was not asked for): skip the chunk only.
        i_ = j_ = h + kHeaderSize + length;
        noteDamage(damage_off_, length + kHeaderSize, false);
        return corrupt(length + kHeaderSize, "bad chunk type", false);
      }
      if (first) {
        if (type != kFullChunk && type != kFirstChunk) {
          i_ = j_ = h + kHeaderSize + length;
          noteDamage(damage_off_, length + kHeaderSize, false);
          return corrupt(length + kHeaderSize, "orphan chunk", true);
        }
      } else if (type == kFullChunk || type == kFirstChunk) {
        // The open record never got its last chunk: it is damage, and this chunk starts the
        // next record, which the following Next reads again from its header.
        i_ = j_ = h;
        noteDamage(rec_off_, static_cast<int64_t>(rec_size_), false);
        return corrupt(static_cast<int64_t>(rec_size_), "record torn", false);
      }
      // An intact chunk after damage: that damage was not the end of the stream.
      settleDropped();
      i_ = h + kHeaderSize;
      j_ = i_ + length;
      rec_size_ = first ? length : rec_size_ + length;
      last_ = type == kFullChunk || type == kLastChunk;
      return {};
    }
    if (n_ > 0 && n_ < kBlockSize) {
      // A short block is the end of the stream.
      damage_off_ = block_off_ + n_;
      if (first) {
        // A piece of a header at the end: a record whose append was cut short.
        if (j_ < n_) noteDamage(block_off_ + j_, static_cast<int64_t>(n_ - j_), true);
        settleTorn();
        err_ = storage::ErrEOF();
        return err_;
      }
      // The record runs into the end of the stream: torn from its header on.
      noteDamage(rec_off_, static_cast<int64_t>(damage_off_ - rec_off_), true);
      settleTorn();
      return corrupt(0, "missing chunk part", false);
    }
    auto [k, rerr] = storage::ReadFull(*r_, buf_, kBlockSize);
    if (rerr && rerr != storage::ErrEOF() && rerr != storage::ErrUnexpectedEOF()) return rerr;
    if (k == 0) {
      damage_off_ = next_off_;
      if (first) {
        settleTorn();
        err_ = storage::ErrEOF();
        return err_;
      }
      noteDamage(rec_off_, static_cast<int64_t>(damage_off_ - rec_off_), true);
      settleTorn();
      return corrupt(0, "missing chunk part", false);
    }
    block_off_ = next_off_;
    next_off_ += k;
    i_ = j_ = 0;
    n_ = k;
  }
}

Result<SingleReader> Reader::Next() {
  seq_++;
  if (err_) return {{}, err_};
  i_ = j_;
  for (;;) {
    Error err = nextChunk(true);
    if (!err) break;
    if (err == errSkip()) continue;
    return {{}, err};
  }
  rec_off_ = block_off_ + i_ - kHeaderSize;
  return {SingleReader(this, seq_), {}};
}

Error Reader::Reset(storage::ByteReader* r, Dropper* dropper, bool strict, bool checksum) {
  seq_++;
  Error old = err_;
  r_ = r;
  dropper_ = dropper;
  strict_ = strict;
  checksum_ = checksum;
  i_ = j_ = n_ = 0;
  last_ = true;
  rec_size_ = 0;
  block_off_ = next_off_ = rec_off_ = damage_off_ = 0;
  drops_ = Drops{};
  pending_ = false;
  pending_off_ = 0;
  pending_size_ = 0;
  err_ = {};
  return old;
}

Result<size_t> SingleReader::Read(char* dst, size_t n) {
  if (!r_ || seq_ != r_->seq_) return {0, Error::Make<staleError>("reader")};
  if (err_) return {0, err_};
  Reader& r = *r_;
  if (r.err_) return {0, r.err_};
  while (r.i_ == r.j_) {
    if (r.last_) return {0, storage::ErrEOF()};
    Error err = r.nextChunk(false);
    if (err) {
      err_ = err == errSkip() ? storage::ErrUnexpectedEOF() : err;
      return {0, err_};
    }
  }
  size_t k = std::min(n, r.j_ - r.i_);
  std::memcpy(dst, r.buf_ + r.i_, k);
  r.i_ += k;
  return {k, {}};
}

Result<uint8_t> SingleReader::ReadByte() {
  char c;
  auto [k, err] = Read(&c, 1);
  if (err) return {0, err};
  return {static_cast<uint8_t>(c), {}};
}

Error SingleReader::ReadAll(std::string* out) {
  char tmp[4096];
  for (;;) {
    // Copy straight out of the block buffer when possible.
    auto [k, err] = Read(tmp, sizeof tmp);
    if (err == storage::ErrEOF()) return {};
    if (err) return err;
    out->append(tmp, k);
  }
}

}  // namespace leveldb::journal
