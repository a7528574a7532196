/*
 * Gathers short reads from a byte source into full ones, and tells a clean end of input from a
 * truncated one.
 */
#include "leveldb/storage/io.h"

#include <algorithm>
#include <cstring>

namespace leveldb::storage {

const Error& ErrEOF() {
  static const Error e = errors::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = errors::New("unexpected EOF");
  return e;
}

Result<size_t> ReadFull(ByteReader& r, char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto [k, err] = r.Read(dst + got, n - got);
    // Counted before the error is examined: with n = 8, reads of 5 and then 3 plus EOF return 8
    // without error.
    got += k;
    if (err) {
      if (err == ErrEOF())
        return {got, got == 0 ? ErrEOF() : (got < n ? ErrUnexpectedEOF() : Error())};
      return {got, err};
    }
    if (k == 0) return {got, got == 0 ? ErrEOF() : ErrUnexpectedEOF()};  // a source that stalls
  }
  return {got, {}};
}

Result<size_t> StringReader::Read(char* dst, size_t n) {
  // Tested before emptiness, so a zero-length read succeeds even at the end.
  if (n == 0) return {0, {}};
  if (s_.empty()) return {0, ErrEOF()};
  size_t k = std::min(n, s_.size());
  std::memcpy(dst, s_.data(), k);
  s_.remove_prefix(k);
  return {k, {}};
}

}  // namespace leveldb::storage
