// A growable byte buffer with a read position.
//
// Table and filter blocks are built in a `Buffer` (it is a `filter::Buffer`, so filter
// generators write into it directly), and recovery collects a journal record in one. The unread
// contents are the bytes from the read position to the end. Contents of up to 64 bytes live in
// a small array inside the buffer, so small buffers need no allocation; when at most half of
// the storage is in use, unread bytes slide down instead of growing the storage.
//
// Views returned by `Bytes`, `Alloc` and `Next` alias the storage and stay valid only until the
// next operation that may grow, truncate or reset the buffer (or move it).
//
// Not copyable; moving re-points a buffer that uses its small array. No locking: the owner
// serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "leveldb/errors/error.h"
#include "leveldb/filter/filter.h"

namespace leveldb::util {

// End of input: compared by identity; message "EOF". Readers of this project return it at the
// end of their input (storage::ErrEOF() is meant to be this same value).
const Error& ErrEOF();
// A sink wrote fewer bytes than asked without saying why; message "short write".
const Error& ErrShortWrite();

class Buffer final : public filter::Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept { MoveFrom(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) MoveFrom(o);
    return *this;
  }

  // The unread contents.
  std::string_view Bytes() const { return std::string_view(buf_ + off_, len_ - off_); }
  // The unread contents, writable.
  char* Data() { return buf_ + off_; }
  // The unread contents as a string.
  std::string String() const { return std::string(Bytes()); }
  // Number of unread bytes.
  size_t Len() const { return len_ - off_; }
  // Capacity of the storage.
  size_t Cap() const { return cap_; }

  // Keeps only the first n unread bytes; n = 0 also moves the read position to the start.
  // n > Len() is fatal: "leveldb/util.Buffer: truncation out of range".
  void Truncate(size_t n);
  void Reset() { Truncate(0); }

  // Extends the contents by n bytes and returns them for the caller to fill. A count that is
  // negative when seen as signed is fatal: "leveldb/util.Buffer.Alloc: negative count".
  char* Alloc(size_t n) override;
  // Makes room for n more bytes without changing the contents.
  void Grow(size_t n);
  // Appends bytes (never fails).
  void Write(std::string_view b) override;
  void WriteByte(char c) override;

  // Appends everything r yields until it reports ErrEOF() (not an error), or another error
  // (returned with the count so far). R has `Result<size_t> Read(char*, size_t)`.
  template <class R>
  Result<int64_t> ReadFrom(R& r);

  // Writes all unread bytes to w (with `Result<size_t> Write(std::string_view)`); the buffer is
  // reset after a complete write. A short write without an error gives ErrShortWrite().
  template <class W>
  Result<int64_t> WriteTo(W& w);

  // Copies up to n unread bytes to dst. On an empty buffer: resets it, then gives 0 with no
  // error for n = 0, else ErrEOF().
  Result<size_t> Read(char* dst, size_t n);
  // Consumes and returns the next min(n, Len()) bytes (aliases the storage).
  std::string_view Next(size_t n);
  // Consumes one byte; on an empty buffer resets it and gives ErrEOF().
  Result<char> ReadByte();
  // Consumes through the first delim and returns a copy including it; without one, consumes
  // everything and gives it with ErrEOF().
  Result<std::string> ReadBytes(char delim);

 private:
  static constexpr size_t kBootstrap = 64;
  static constexpr size_t kMinRead = 512;

  // Makes room for n more bytes; returns the index where they begin.
  size_t GrowInternal(size_t n);
  // Storage of at least c bytes, holding the unread bytes at the start.
  void Realloc(size_t c);
  void MoveFrom(Buffer& o);
  // ReadFrom's step: at least kMinRead bytes of free room behind the contents.
  void ReserveForRead();
  [[noreturn]] static void FatalInvalidWriteCount();

  char* buf_ = nullptr;  // storage: heap_, bootstrap_ or none
  size_t len_ = 0;       // end of the contents
  size_t cap_ = 0;
  size_t off_ = 0;  // read position
  std::unique_ptr<char[]> heap_;
  char bootstrap_[kBootstrap];
};

template <class R>
Result<int64_t> Buffer::ReadFrom(R& r) {
  if (Len() == 0) Truncate(0);
  int64_t total = 0;
  for (;;) {
    ReserveForRead();
    Result<size_t> got = r.Read(buf_ + len_, cap_ - len_);
    len_ += got.value;
    total += static_cast<int64_t>(got.value);
    if (got.err == ErrEOF()) return {total, Error()};
    if (got.err) return {total, got.err};
  }
}

template <class W>
Result<int64_t> Buffer::WriteTo(W& w) {
  size_t n = Len();
  if (n == 0) return {0, Error()};
  Result<size_t> put = w.Write(Bytes());
  if (put.value > n) FatalInvalidWriteCount();
  off_ += put.value;
  if (put.err) return {static_cast<int64_t>(put.value), put.err};
  if (put.value != n) return {static_cast<int64_t>(put.value), ErrShortWrite()};
  Truncate(0);
  return {static_cast<int64_t>(n), Error()};
}

}  // namespace leveldb::util
