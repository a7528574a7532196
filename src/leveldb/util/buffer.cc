/*
 * Keeps unread bytes between a read offset and an end offset in one storage block, which is either
 * the inline array or a heap block. Appends go through one growth step that extends the end and
 * returns the index where the new bytes start, so callers fill the gap afterwards. Reads only
 * advance the offset; the space they free is reclaimed when a later call rewinds or slides the
 * contents.
 */
#include "leveldb/util/buffer.h"

#include <cstring>
#include <limits>
#include <new>

#include "leveldb/errors/errors.h"
#include "leveldb/util/format.h"

namespace leveldb::util {

const Error& ErrEOF() {
  static const Error e = errors::New("EOF");
  return e;
}

const Error& ErrShortWrite() {
  static const Error e = errors::New("short write");
  return e;
}

namespace {

// A count that would be negative as a signed number: a caller's arithmetic went wrong.
bool Negative(size_t n) { return n > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()); }

}  // namespace

void Buffer::FatalInvalidWriteCount() { Fatal("leveldb/util.Buffer.WriteTo: invalid Write count"); }

// The inline array cannot change owner, so its bytes are copied from index 0, read ones included,
// which keeps off_ valid. The source is left empty without storage and can be filled again.
void Buffer::MoveFrom(Buffer& o) {
  heap_ = std::move(o.heap_);
  len_ = o.len_;
  cap_ = o.cap_;
  off_ = o.off_;
  if (o.buf_ == o.bootstrap_) {
    std::memcpy(bootstrap_, o.bootstrap_, len_);
    buf_ = bootstrap_;
  } else {
    buf_ = o.buf_;
  }
  o.buf_ = nullptr;
  o.len_ = o.cap_ = o.off_ = 0;
}

void Buffer::Truncate(size_t n) {
  if (n == 0) {
    len_ = off_ = 0;
    return;
  }
  if (Negative(n) || n > Len()) Fatal("leveldb/util.Buffer: truncation out of range");
  len_ = off_ + n;
}

void Buffer::Realloc(size_t c) {
  size_t m = Len();
  char* p = new (std::nothrow) char[c];
  if (p == nullptr) Fatal("leveldb/util.Buffer: too large");
  // Copy before heap_.reset, which frees the block buf_ may still point into.
  if (m > 0) std::memcpy(p, buf_ + off_, m);
  heap_.reset(p);
  buf_ = p;
  cap_ = c;
  len_ = m;
  off_ = 0;
}

size_t Buffer::GrowInternal(size_t n) {
  size_t m = Len();
  if (m == 0 && off_ != 0) Truncate(0);
  // With capacity 64, len_ 60 and off_ 40, adding 10 needs 30 bytes in total, within half the
  // capacity, so the 20 unread bytes slide down and 20 is returned. Adding 20 reallocates to 148
  // instead.
  if (len_ + n > cap_) {
    if (buf_ == nullptr && n <= kBootstrap) {
      buf_ = bootstrap_;
      cap_ = kBootstrap;
    } else if (m + n <= cap_ / 2) {
      std::memmove(buf_, buf_ + off_, m);
      len_ = m;
      off_ = 0;
    } else {
      // Both limits together keep 2 * cap_ + n from overflowing.
      if (cap_ > (std::numeric_limits<size_t>::max() / 4) ||
          n > std::numeric_limits<size_t>::max() / 4) {
        Fatal("leveldb/util.Buffer: too large");
      }
      Realloc(2 * cap_ + n);
    }
  }
  len_ += n;
  return off_ + m;
}

char* Buffer::Alloc(size_t n) {
  if (Negative(n)) Fatal("leveldb/util.Buffer.Alloc: negative count");
  size_t i = GrowInternal(n);
  return buf_ + i;
}

void Buffer::Grow(size_t n) {
  if (Negative(n)) Fatal("leveldb/util.Buffer.Grow: negative count");
  size_t i = GrowInternal(n);
  // GrowInternal already counted the n bytes as contents; this takes them back.
  len_ = i;
}

void Buffer::Write(std::string_view b) {
  if (b.empty()) return;
  size_t i = GrowInternal(b.size());
  std::memcpy(buf_ + i, b.data(), b.size());
}

void Buffer::WriteByte(char c) {
  size_t i = GrowInternal(1);
  buf_[i] = c;
}

void Buffer::ReserveForRead() {
  if (cap_ - len_ >= kMinRead) return;
  size_t m = Len();
  // Tail room plus consumed prefix is what a slide would leave free.
  if ((cap_ - len_) + off_ >= kMinRead) {
    std::memmove(buf_, buf_ + off_, m);
    len_ = m;
    off_ = 0;
  } else {
    Realloc(2 * cap_ + kMinRead);
  }
}

Result<size_t> Buffer::Read(char* dst, size_t n) {
  if (Len() == 0) {
    Truncate(0);
    if (n == 0) return {0, Error()};
    return {0, ErrEOF()};
  }
  size_t k = std::min(n, Len());
  std::memcpy(dst, buf_ + off_, k);
  off_ += k;
  return {k, Error()};
}

std::string_view Buffer::Next(size_t n) {
  size_t k = std::min(n, Len());
  std::string_view v(buf_ + off_, k);
  off_ += k;
  return v;
}

Result<char> Buffer::ReadByte() {
  if (Len() == 0) {
    Truncate(0);
    return {0, ErrEOF()};
  }
  return {buf_[off_++], Error()};
}

Result<std::string> Buffer::ReadBytes(char delim) {
  std::string_view rest = Bytes();
  size_t i = rest.find(delim);
  if (i == std::string_view::npos) {
    std::string all(rest);
    off_ = len_;
    return {std::move(all), ErrEOF()};
  }
  std::string line(rest.substr(0, i + 1));
  off_ += i + 1;
  return {std::move(line), Error()};
}

}  // namespace leveldb::util
