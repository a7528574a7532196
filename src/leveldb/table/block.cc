/*
 * Parses sorted key/value blocks whose keys are prefix-compressed between restart points, and
 * iterates over them in both directions. initBlock checks the restart array in the block's tail
 * first, because the iterator's searches take its offsets as valid. A blockIter then finds a
 * restart point by binary search and decodes entries forward from it, each key built on the one
 * before. Since entries cannot be decoded backwards, Prev decodes a whole restart interval and
 * serves earlier entries from a cache. The state dir_ and the position offset_ tie the moves
 * together, and a recorded error stops further moves.
 */
#include "leveldb/table/block.h"

#include <algorithm>
#include <cstring>

#include "leveldb/table/errors.h"
#include "leveldb/util/format.h"

namespace leveldb::table {

namespace {
constexpr const char* kEntriesCorrupted = "entries corrupted";
constexpr const char* kNotAligned = "entries offset not aligned";
}  // namespace

void block::Release() {
  if (storage) {
    storage->Release();
    storage.reset();
  }
  data = {};
}

// Index restartsLen and beyond give the end of the entries, so an interval's end can be asked for
// like its start. With restartsOffset 100, index 2 is read from bytes 108 to 111.
int block::restartOffset(int i) const {
  if (i < 0) return 0;
  if (i >= restartsLen) return restartsOffset;
  return static_cast<int>(getUint32LE(data.data() + restartsOffset + 4 * static_cast<size_t>(i)));
}

// Returns nullopt on success, otherwise the reason for refusal. The last four bytes hold the
// restart count, preceded by that many 4-byte offsets.
std::optional<std::string> initBlock(block& b) {
  b.restartsLen = 0;
  b.restartsOffset = 0;
  // Offsets inside a block are ints; a block that large is not one this format produces.
  if (b.data.size() < 4 || b.data.size() > 0x7fffffff) return std::string("block too small");
  size_t n = b.data.size();
  uint32_t count = getUint32LE(b.data.data() + n - 4);
  // Dividing the space instead of multiplying the count keeps a huge count from overflowing.
  if (count == 0 || count > (n - 4) / 4) return std::string("bad restart count");
  b.restartsLen = static_cast<int>(count);
  // With n = 100 and count = 3 this is 100 - 16 = 84: entries fill bytes 0 to 83, offsets 84 to
  // 95, the count 96 to 99.
  b.restartsOffset = static_cast<int>(n - 4 * (static_cast<size_t>(count) + 1));
  // Every restart offset lies within the entries, in increasing order: the binary searches
  // over the restart array rely on both.
  uint32_t prev = 0;
  for (int i = 0; i < b.restartsLen; i++) {
    uint32_t r = getUint32LE(b.data.data() + b.restartsOffset + 4 * static_cast<size_t>(i));
    if (r > static_cast<uint32_t>(b.restartsOffset) || r < prev) {
      b.restartsLen = 0;
      b.restartsOffset = 0;
      return std::string("restart offsets corrupted");
    }
    prev = r;
  }
  return std::nullopt;
}

// Narrows the iterator to a slice by running its own Seek for each bound, then rewinds to the
// state before the first entry. Start is searched first, so that the search for Limit already
// respects it.
blockIter::blockIter(std::shared_ptr<const blockContext> ctx, const block* blk,
                     std::unique_ptr<util::Releaser> blockReleaser, const util::Range* slice,
                     bool includeLimit)
    : ctx_(std::move(ctx)),
      cmp_(&ctx_->cmp()),
      blk_(blk),
      blockReleaser_(std::move(blockReleaser)) {
  riStart_ = 0;
  riLimit_ = blk_->restartsLen;
  offsetStart_ = offsetRealStart_ = 0;
  offsetLimit_ = blk_->restartsOffset;
  dir_ = kDirStart;
  if (slice == nullptr) return;
  if (slice->Start) {
    if (Seek(*slice->Start)) {
      // Decoding has to begin at a restart point, which may lie before the slice's first entry. So
      // offsetStart_ is where decoding starts and offsetRealStart_ is the first entry that may be
      // returned.
      riStart_ = restartIndexOf(restartIndex_, blk_->restartsLen, prevOffset_);
      offsetStart_ = blk_->restartOffset(riStart_);
      offsetRealStart_ = prevOffset_;
    } else {
      riStart_ = blk_->restartsLen;
      offsetStart_ = offsetRealStart_ = blk_->restartsOffset;
    }
  }
  if (slice->Limit) {
    // The limit is exclusive: it is the start of the first entry at or after Limit. With
    // includeLimit it moves one entry further. If no such entry is found, the limit stays where it
    // was.
    if (Seek(*slice->Limit) && (!includeLimit || Next())) {
      offsetLimit_ = prevOffset_;
      riLimit_ = restartIndex_ + 1;
    }
  }
  clearCache();
  restartIndex_ = riStart_;
  offset_ = offsetStart_;
  key_ = {};
  value_ = {};
  hasValue_ = false;
  if (!err_ && dir_ != kDirReleased) dir_ = kDirStart;
  // A limit before the start cannot push offsetLimit below offsetStart (the limit is searched
  // only among entries at or after the start), so such a range is simply empty. Only a block
  // whose keys are out of order can get here.
  if (offsetStart_ > offsetLimit_ && !err_) {
    setErr(errors::New("leveldb/table: invalid slice range"));
  }
}

// Drops the current entry and the cache but leaves dir_ alone; Valid and begin test err_
// themselves.
void blockIter::setErr(Error err) {
  err_ = std::move(err);
  key_ = {};
  value_ = {};
  hasValue_ = false;
  prevNode_.clear();
  prevKeys_.clear();
}

void blockIter::setCorrupted(const char* reason) {
  setErr(ctx_->newErrCorruptedBH(blk_->bh, reason));
}

bool blockIter::begin() {
  if (err_) return false;
  if (released()) {
    setErr(ErrIterReleased());
    return false;
  }
  return true;
}

void blockIter::clearCache() {
  prevNode_.clear();
  prevKeys_.clear();
}

// Reads the entry at offset o: three varints (shared, unshared and value length), then the key
// suffix and the value. Exactly at the end of the entries it succeeds with n == 0, which callers
// take as the end marker; a real entry has n of at least 3. Header bytes 2, 3, 1 give n = 3 + 3 +
// 1 = 7.
bool blockIter::decodeEntry(int o, entry* e) {
  const int end = blk_->restartsOffset;
  if (o >= end) {
    if (o == end) {
      *e = entry{};
      return true;
    }
    setCorrupted(kNotAligned);
    return false;
  }
  if (o < 0) {
    setCorrupted(kNotAligned);
    return false;
  }
  std::string_view p = blk_->data.substr(o, end - o);
  uint64_t shared, unshared, vlen;
  size_t h;
  const auto* u = reinterpret_cast<const unsigned char*>(p.data());
  if (p.size() >= 3 && (u[0] | u[1] | u[2]) < 0x80) {
    // The common entry: all three lengths below 128, one byte each.
    shared = u[0];
    unshared = u[1];
    vlen = u[2];
    h = 3;
  } else {
    size_t n1 = getUvarint(p, &shared);
    size_t n2 = n1 ? getUvarint(p.substr(n1), &unshared) : 0;
    size_t n3 = n2 ? getUvarint(p.substr(n1 + n2), &vlen) : 0;
    if (n3 == 0) {
      setCorrupted(kEntriesCorrupted);
      return false;
    }
    h = n1 + n2 + n3;
  }
  uint64_t rest = p.size() - h;
  // The lengths are compared by subtraction, as unshared + vlen could wrap around in 64 bits.
  if (unshared > rest || vlen > rest - unshared) {
    setCorrupted(kEntriesCorrupted);
    return false;
  }
  e->shared = static_cast<size_t>(shared);  // checked against the previous key by applyKey
  e->suffix = p.substr(h, unshared);
  e->value = p.substr(h + unshared, vlen);
  e->n = static_cast<int>(h + unshared + vlen);
  return true;
}

// Turns key_ from the previous entry's key into this one's, so entries must be applied in order
// from a restart point. After "apple", shared 3 and suffix "ly" give "apply".
bool blockIter::applyKey(const entry& e) {
  if (e.shared > key_.size()) {
    setCorrupted(kEntriesCorrupted);
    return false;
  }
  if (e.shared == 0) {
    // A whole key (every restart point has one): the view into the block is the key.
    key_ = e.suffix;
    return true;
  }
  const size_t n = e.shared + e.suffix.size();
  char* d;
  // The previous key is already in keyBuf_, so its first shared bytes must survive the reserve;
  // only the suffix is written below.
  if (key_.data() == keyBuf_.data()) {
    d = keyBuf_.reserve(n, e.shared);
  } else {
    // The previous key is a view into the block: its prefix is copied in.
    d = keyBuf_.reserve(n, 0);
    std::memcpy(d, key_.data(), e.shared);
  }
  if (!e.suffix.empty()) std::memcpy(d + e.shared, e.suffix.data(), e.suffix.size());
  key_ = std::string_view(d, n);
  return true;
}

// Finds the last restart point in [rstart, rlimit) whose key is not greater than key, or rstart if
// there is none. For restart keys "b", "f", "k", the key "g" ends with lo = 2 and gives index 1,
// while "a" ends with lo = 0 and gives index 0.
bool blockIter::seekRestart(int rstart, int rlimit, std::string_view key, int* ri, int* roff) {
  rstart = std::clamp(rstart, 0, blk_->restartsLen);
  rlimit = std::clamp(rlimit, rstart, blk_->restartsLen);
  int lo = rstart, hi = rlimit;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    int off = blk_->restartOffset(mid);
    bool greater;
    if (off >= blk_->restartsOffset) {
      // A restart point at the end of the entries (the empty block) has no key: it sorts last.
      greater = true;
    } else {
      // A restart entry stores its whole key: shared is the single byte 0.
      std::string_view p = blk_->data.substr(off, blk_->restartsOffset - off);
      uint64_t unshared, vlen;
      size_t n2 = p[0] == 0 ? getUvarint(p.substr(1), &unshared) : 0;
      size_t n3 = n2 ? getUvarint(p.substr(1 + n2), &vlen) : 0;
      if (n3 == 0 || unshared > p.size() - (1 + n2 + n3)) {
        setCorrupted(kEntriesCorrupted);
        return false;
      }
      greater = cmp_.Compare(p.substr(1 + n2 + n3, unshared), key) > 0;
    }
    if (greater) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  *ri = std::max(lo - 1, rstart);
  *roff = blk_->restartOffset(*ri);
  return true;
}

// The last restart point at or before offset o, found without reading keys. For offsets 0, 40 and
// 90, o = 60 gives index 1.
int blockIter::restartIndexOf(int rstart, int rlimit, int o) const {
  rstart = std::clamp(rstart, 0, blk_->restartsLen);
  rlimit = std::clamp(rlimit, rstart, blk_->restartsLen);
  int lo = rstart, hi = rlimit;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (blk_->restartOffset(mid) > o) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return std::max(lo - 1, rstart);
}

bool blockIter::First() {
  if (!begin()) return false;
  // Next clears the cache only when it sees kDirBackward, which the next line overwrites.
  if (dir_ == kDirBackward) clearCache();
  dir_ = kDirStart;
  return Next();
}

bool blockIter::Last() {
  if (!begin()) return false;
  // rebuildCache appends to prevNode_ and expects it empty, so old entries must go before the
  // direction is lost.
  if (dir_ == kDirBackward) clearCache();
  dir_ = kDirEnd;
  return Prev();
}

// Moves to the first entry in the slice whose key is at or after key, scanning forward from the
// restart point found. Returns false if there is none or on an error.
bool blockIter::Seek(std::string_view key) {
  if (!begin()) return false;
  int ri, roff;
  if (!seekRestart(riStart_, riLimit_, key, &ri, &roff)) return false;
  restartIndex_ = ri;
  offset_ = std::max(offsetStart_, roff);
  // In kDirStart Next would reset offset_, and in kDirEnd it would refuse to move. kDirBackward is
  // kept so that Next clears the cache.
  if (dir_ == kDirStart || dir_ == kDirEnd) dir_ = kDirForward;
  while (Next()) {
    if (cmp_.Compare(key_, key) >= 0) return true;
  }
  return false;
}

// Decodes the entry at offset_, which is the end of the current entry after a move in either
// direction, so turning round from Prev needs no repositioning.
bool blockIter::Next() {
  if (!begin()) return false;
  if (dir_ == kDirEnd) return false;
  if (dir_ == kDirStart) {
    restartIndex_ = riStart_;
    offset_ = offsetStart_;
  } else if (dir_ == kDirBackward) {
    clearCache();
  }
  entry e;
  // Entries between the restart point and the slice's start are not returned, but later keys may
  // share prefixes with them, so their keys are still applied.
  while (offset_ < offsetRealStart_) {
    if (!decodeEntry(offset_, &e)) return false;
    if (e.n == 0) {
      dir_ = kDirEnd;
      return false;
    }
    if (!applyKey(e)) return false;
    offset_ += e.n;
  }
  if (offset_ >= offsetLimit_) {
    dir_ = kDirEnd;
    // Entries must end exactly on the limit; stepping over it means the lengths do not add up.
    if (offset_ != offsetLimit_) setCorrupted(kNotAligned);
    return false;
  }
  if (!decodeEntry(offset_, &e)) return false;
  if (e.n == 0) {
    dir_ = kDirEnd;
    return false;
  }
  if (!applyKey(e)) return false;
  value_ = e.value;
  hasValue_ = true;
  prevOffset_ = offset_;
  offset_ += e.n;
  dir_ = kDirForward;
  return true;
}

// Going back from a forward position or from the end rebuilds the cache for the interval holding
// the entry before. Further steps pop that cache until it runs out, then rebuild it for the
// interval before.
bool blockIter::Prev() {
  if (!begin()) return false;
  if (dir_ == kDirStart) return false;
  int ri;
  switch (dir_) {
    case kDirForward:
      offset_ = prevOffset_;
      if (offset_ == offsetRealStart_) {
        dir_ = kDirStart;
        return false;
      }
      ri = restartIndexOf(restartIndex_, riLimit_, offset_);
      dir_ = kDirBackward;
      return rebuildCache(ri);
    case kDirEnd:
      restartIndex_ = riLimit_;
      offset_ = offsetLimit_;
      if (offset_ == offsetRealStart_) {
        dir_ = kDirStart;
        return false;
      }
      // The inner max keeps the upper bound from falling below the lower one, which std::clamp
      // requires.
      ri = std::clamp(riLimit_ - 1, riStart_, std::max(riStart_, blk_->restartsLen - 1));
      dir_ = kDirBackward;
      return rebuildCache(ri);
    default:  // kDirBackward
      break;
  }
  // prevNode_ holds the interval's start offset, then a triple per cached entry: key offset in
  // prevKeys_, value offset, value length. Popping therefore yields them in reverse.
  if (prevNode_.size() > 1) {
    // Serve the entry before the current one from the cache: no decoding.
    int vl = prevNode_.back();
    prevNode_.pop_back();
    int vo = prevNode_.back();
    prevNode_.pop_back();
    int ko = prevNode_.back();
    prevNode_.pop_back();
    // Cached keys lie end to end, so the last one runs to the end of prevKeys_. With "ab" and
    // "abc" stored as "ababc", its offset 2 gives length 3.
    const size_t kn = prevKeys_.size() - static_cast<size_t>(ko);
    char* d = keyBuf_.reserve(kn, 0);
    if (kn > 0) std::memcpy(d, prevKeys_.data() + ko, kn);
    key_ = std::string_view(d, kn);
    prevKeys_.resize(ko);
    value_ = blk_->data.substr(vo, vl);
    hasValue_ = true;
    offset_ = vo + vl;
    return true;
  }
  // The current entry is the first one of its restart interval: go to the previous interval.
  offset_ = prevNode_.empty() ? offset_ : prevNode_[0];
  prevNode_.clear();
  prevKeys_.clear();
  if (restartIndex_ <= riStart_) {
    dir_ = kDirStart;
    return false;
  }
  restartIndex_--;
  return rebuildCache(restartIndex_);
}

bool blockIter::rebuildCache(int ri) {
  // The target is offset_: the start of the entry that was current, or offsetLimit_ when
  // coming from after the last entry. Decode from restart point ri up to it, caching every
  // entry but the last one decoded, which becomes the current entry.
  key_ = {};
  value_ = {};
  hasValue_ = false;
  const int target = offset_;
  int o = blk_->restartOffset(ri);
  // The target is itself a restart point, so the entry before it belongs to the preceding
  // interval.
  if (o == target) {
    ri--;
    if (ri < riStart_) {
      dir_ = kDirStart;
      return false;
    }
    o = blk_->restartOffset(ri);
  }
  if (o > target) {
    setCorrupted(kNotAligned);
    return false;
  }
  prevNode_.push_back(o);
  int pos = o;
  bool holding = false;
  std::string_view held;
  entry e;
  while (pos < target) {
    if (!decodeEntry(pos, &e)) return false;
    if (e.n == 0) {
      setCorrupted(kNotAligned);
      return false;
    }
    if (pos >= offsetRealStart_) {
      // The held entry is cached only once another follows it. This must come before applyKey,
      // while key_ is still the held entry's key.
      if (holding) {
        prevNode_.push_back(static_cast<int>(prevKeys_.size()));
        // pos is the end of the held entry, and its value comes last in it. An entry at 20 with a
        // 3-byte header, 4-byte suffix and 10-byte value ends at 37, so its value starts at 27.
        prevNode_.push_back(pos - static_cast<int>(held.size()));
        prevNode_.push_back(static_cast<int>(held.size()));
        prevKeys_.append(key_);
      }
      held = e.value;
      holding = true;
    }
    if (!applyKey(e)) return false;
    pos += e.n;
  }
  if (pos != target || !holding) {
    setCorrupted(kNotAligned);
    return false;
  }
  value_ = held;
  hasValue_ = true;
  restartIndex_ = ri;
  offset_ = pos;
  return true;
}

bool blockIter::Valid() const { return !err_ && (dir_ == kDirBackward || dir_ == kDirForward); }

// The view points into the block or into keyBuf_, which later moves overwrite; copy the key to
// keep it beyond the next move or Release.
std::string_view blockIter::Key() const {
  if (!Valid()) return {};
  return key_;
}

std::string_view blockIter::Value() const {
  if (!Valid() || !hasValue_) return {};
  return value_;
}

bool blockIter::isFirst() const {
  switch (dir_) {
    case kDirForward:
      return prevOffset_ == offsetRealStart_;
    case kDirBackward:
      // A lone interval offset in prevNode_ means no earlier entry is cached in this interval.
      return prevNode_.size() == 1 && restartIndex_ == riStart_;
  }
  return false;
}

bool blockIter::isLast() const {
  // In both directions offset_ is the end of the current entry.
  return (dir_ == kDirForward || dir_ == kDirBackward) && offset_ == offsetLimit_;
}

// A second call does nothing. The views into the block are dropped before blockReleaser_ runs, and
// the caller's releaser runs last.
void blockIter::Release() {
  if (released()) return;
  ctx_.reset();
  blk_ = nullptr;
  key_ = {};
  keyBuf_.reset();
  value_ = {};
  hasValue_ = false;
  prevNode_.clear();
  prevKeys_.clear();
  dir_ = kDirReleased;
  if (blockReleaser_) {
    blockReleaser_->Release();
    blockReleaser_.reset();
  }
  releaser_.Release();
}

void blockIter::SetReleaser(std::unique_ptr<util::Releaser> r) {
  releaser_.SetReleaser(std::move(r));
}

}  // namespace leveldb::table
