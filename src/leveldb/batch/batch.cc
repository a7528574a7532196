#include "leveldb/batch/batch.h"

#include <cstring>

#include "leveldb/errors/errors.h"
#include "leveldb/memdb/memdb.h"

namespace leveldb {
namespace {

void putVarint(std::string* dst, uint64_t v) {
  while (v >= 0x80) {
    dst->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  dst->push_back(static_cast<char>(v));
}

// Reads a varint of a 32-bit length at data[*off]. False when it is truncated, longer than 5
// bytes, or does not fit in 32 bits.
bool getVarint32(std::string_view data, size_t* off, uint64_t* v) {
  uint64_t r = 0;
  for (int i = 0; i < 5; i++) {
    if (*off >= data.size()) return false;
    auto b = static_cast<unsigned char>(data[(*off)++]);
    r |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (r > UINT32_MAX) return false;
      *v = r;
      return true;
    }
  }
  return false;
}

uint64_t loadLE(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void storeLE(char* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<char>(v >> (8 * i));
}

// Whether records seq .. seq+count-1 all fit below kMaxSequence (no overflow).
bool seqFits(uint64_t seq, int64_t count) {
  if (seq > kMaxSequence) return false;
  if (count <= 0) return true;
  return static_cast<uint64_t>(count - 1) <= kMaxSequence - seq;
}

}  // namespace

Error newErrBatchCorrupted(std::string reason) {
  return errors::NewErrCorrupted(std::nullopt, Error::Make<ErrBatchCorrupted>(std::move(reason)));
}

// Makes room for n more bytes after the header. Small batches roughly double when they grow;
// batches of many records grow by smaller fractions.
void Batch::grow(size_t n) {
  if (data_.empty()) data_.resize(batchHeaderLen);  // the header bytes exist from now on
  size_t off = data_.size();
  if (data_.capacity() - off < n) {
    size_t div = 1;
    if (rLen > batchGrowRecords) div = static_cast<size_t>(rLen / batchGrowRecords);
    data_.reserve(off + n + (off - batchHeaderLen) / div);
  }
}

void Batch::appendRec(kType kt, std::string_view key, std::string_view value) {
  size_t n = 1 + 5 + key.size();
  if (kt == kTypeValue) n += 5 + value.size();
  grow(n);
  data_.push_back(static_cast<char>(kt));
  putVarint(&data_, key.size());
  data_.append(key);
  if (kt == kTypeValue) {
    putVarint(&data_, value.size());
    data_.append(value);
  }
  rLen++;
  bLen += static_cast<int64_t>(key.size() + value.size() + 8);
}

Error Batch::Put(std::string_view key, std::string_view value) {
  if (key.size() > UINT32_MAX || value.size() > UINT32_MAX) {
    return errors::New("leveldb: batch record too large");
  }
  appendRec(kTypeValue, key, value);
  return Error();
}

Error Batch::Delete(std::string_view key) {
  if (key.size() > UINT32_MAX) return errors::New("leveldb: batch record too large");
  appendRec(kTypeDeletion, key, std::string_view());
  return Error();
}

void Batch::Reset() {
  data_.clear();
  rLen = 0;
  bLen = 0;
  seq = 0;
  sync = false;
}

void Batch::append(const Batch& p) {
  if (p.rLen > 0) {
    std::string_view recs = std::string_view(p.data_).substr(batchHeaderLen);
    grow(recs.size());
    data_.append(recs);
    rLen += p.rLen;
    bLen += p.bLen;
  }
  if (p.sync) sync = true;
}

std::string_view Batch::encode() {
  grow(0);
  storeLE(data_.data(), seq, 8);
  storeLE(data_.data() + 8, static_cast<uint32_t>(rLen), 4);
  return data_;
}

Error Batch::decode(uint64_t lowest, std::string_view data) {
  if (data.size() < batchHeaderLen) return newErrBatchCorrupted("too short");
  uint64_t s = loadLE(data.data(), 8);
  auto count = static_cast<int32_t>(static_cast<uint32_t>(loadLE(data.data() + 8, 4)));
  if (s < lowest || !seqFits(s, count)) return newErrBatchCorrupted("invalid sequence number");
  if (count < 0) return newErrBatchCorrupted("invalid records length");
  seq = s;
  rLen = count;
  data_.assign(data.data(), data.size());
  bLen = static_cast<int64_t>(data.size() - batchHeaderLen);
  return Error();
}

namespace {

// Walks the records of an encoding d holding rLen of them, calling f(i, kind, key, value) for
// each; *end (when given) gets the offset after the last. A template rather than a recFunc, so
// that the write path's replay into the memory table costs no allocation and no indirect call
// per record.
template <class F>
Error walkRecords(std::string_view d, int rLen, F&& f, size_t* end) {
  size_t off = batchHeaderLen;
  for (int i = 0; i < rLen; i++) {
    if (off >= d.size()) return newErrBatchCorrupted("invalid records length");
    auto kt = static_cast<kType>(static_cast<unsigned char>(d[off++]));
    if (kt > kTypeValue) return newErrBatchCorrupted("bad record: invalid type");
    uint64_t klen;
    if (!getVarint32(d, &off, &klen) || klen > d.size() - off) {
      return newErrBatchCorrupted("bad record: invalid key length");
    }
    std::string_view key = d.substr(off, klen);
    off += klen;
    std::string_view value;
    if (kt == kTypeValue) {
      uint64_t vlen;
      if (!getVarint32(d, &off, &vlen) || vlen > d.size() - off) {
        return newErrBatchCorrupted("bad record: invalid value length");
      }
      value = d.substr(off, vlen);
      off += vlen;
    }
    if (Error e = f(i, kt, key, value)) return e;
  }
  if (end) *end = off;
  return Error();
}

// The internal key of one record at a time, built in place: on the stack for the usual short
// keys, in a string kept across the records of a batch for long ones. The caller has checked
// the sequence numbers and the walk the kinds.
class ikeyScratch {
 public:
  std::string_view make(std::string_view ukey, uint64_t seq, kType kt) {
    size_t n = ukey.size() + 8;
    char* p = small_;
    if (n > sizeof small_) {
      big_.resize(n);
      p = big_.data();
    }
    if (!ukey.empty()) std::memcpy(p, ukey.data(), ukey.size());
    storeLE(p + ukey.size(), (seq << 8) | static_cast<uint64_t>(kt), 8);
    return {p, n};
  }

 private:
  char small_[128];
  std::string big_;
};

}  // namespace

Error Batch::walk(const recFunc* f, size_t* end) const {
  return walkRecords(
      data_, rLen,
      [f](int i, kType kt, std::string_view key, std::string_view value) {
        return f ? (*f)(i, kt, key, value) : Error();
      },
      end);
}

Error Batch::decodeRec(const recFunc& f) const { return walk(&f, nullptr); }

Error Batch::Load(std::string_view data) {
  Reset();
  // Check every record and that the header's count is met, so that a loaded batch is known to
  // be well formed; bytes after the last record are dropped, so a later write carries no
  // garbage into the journal.
  size_t end = 0;
  Error e = decode(0, data);
  if (!e) e = walk(nullptr, &end);
  if (e) {
    Reset();
    return e;
  }
  data_.resize(end);
  bLen = static_cast<int64_t>(end - batchHeaderLen);
  return Error();
}

Error Batch::Replay(BatchReplay& r) const {
  return decodeRec([&r](int, kType kt, std::string_view key, std::string_view value) {
    if (kt == kTypeValue) {
      r.Put(key, value);
    } else {
      r.Delete(key);
    }
    return Error();
  });
}

Error Batch::memReplay(memdb::DB* mdb) const {
  if (!seqFits(seq, rLen)) return newErrBatchCorrupted("invalid sequence number");
  ikeyScratch ik;
  return walkRecords(
      data_, rLen,
      [&](int i, kType kt, std::string_view key, std::string_view value) {
        (void)mdb->Put(ik.make(key, seq + static_cast<uint64_t>(i), kt), value);
        return Error();
      },
      nullptr);
}

Error Batch::memDecodeAndReplay(uint64_t lowest, std::string_view data, memdb::DB* mdb) {
  if (Error e = decode(lowest, data)) return e;
  return memReplay(mdb);
}

Error Batch::revertMemReplay(memdb::DB* mdb) const {
  if (!seqFits(seq, rLen)) return newErrBatchCorrupted("invalid sequence number");
  ikeyScratch ik;
  return walkRecords(
      data_, rLen,
      [&](int i, kType kt, std::string_view key, std::string_view) {
        Error e = mdb->Delete(ik.make(key, seq + static_cast<uint64_t>(i), kt));
        if (e && e != memdb::ErrNotFound()) return e;
        return Error();
      },
      nullptr);
}

}  // namespace leveldb
