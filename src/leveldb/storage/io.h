// Byte streams: the small reading and writing interfaces that the journal, the tables and the
// storage share, the two end-of-input errors, and in-memory streams for tests and tools.
//
// Conventions (those of every stream here):
//   - `Read` copies up to n bytes and returns the count. At the end of the input it returns 0
//     with `ErrEOF()`; it never returns 0 with no error for n > 0.
//   - `Write` writes all of the bytes or returns an error (the count says how many went out).
//   - A stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "leveldb/errors/error.h"

namespace leveldb::storage {

// End of input: the stream has no more bytes. Compared by identity. Message "EOF".
const Error& ErrEOF();

// The input ended inside a unit that needed more bytes (a journal record, a full read).
// Compared by identity. Message "unexpected EOF".
const Error& ErrUnexpectedEOF();

// A source of bytes read in order.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual Result<size_t> Read(char* dst, size_t n) = 0;
};

// A sink of bytes written in order.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  [[nodiscard]] virtual Result<size_t> Write(std::string_view data) = 0;
};

// A sink that buffers and can be told to hand its buffer on. The journal writer calls it at
// `Flush` when its sink offers it (found with dynamic_cast).
class Flusher {
 public:
  virtual ~Flusher() = default;
  [[nodiscard]] virtual Error Flush() = 0;
};

// Reads until dst holds n bytes or the input ends. Returns the count read; the error is none
// when n bytes were read, `ErrEOF()` when nothing was read at the end of the input,
// `ErrUnexpectedEOF()` when the input ended after some bytes, else the source's error.
[[nodiscard]] Result<size_t> ReadFull(ByteReader& r, char* dst, size_t n);

// A reader over a string view (which must outlive it).
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* dst, size_t n) override;

 private:
  std::string_view s_;
};

// A writer appending to a std::string it owns.
class StringWriter final : public ByteWriter {
 public:
  Result<size_t> Write(std::string_view data) override {
    s_.append(data);
    return {data.size(), {}};
  }
  const std::string& str() const { return s_; }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

}  // namespace leveldb::storage
