/*
 * Encodes and decodes the pieces of a table file: varints, block handles made of two varints, the
 * footer and Snappy data. Decoders report bad input through their return value, with a count of 0,
 * an absent length or false. The piecewise Snappy decoder keeps its input position and output
 * count between calls, so each fill resumes where the previous one stopped.
 */
#include "leveldb/table/format.h"

#include <snappy.h>

#include <cstring>

namespace leveldb::table {

size_t putUvarint(char* dst, uint64_t v) {
  size_t i = 0;
  while (v >= 0x80) {
    // The cast keeps the low eight bits, so seven value bits go out under a set continuation bit:
    // 300 becomes AC 02.
    dst[i++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  dst[i++] = static_cast<char>(v);
  return i;
}

void appendUvarint(std::string& dst, uint64_t v) {
  char buf[kMaxVarintLen64];
  dst.append(buf, putUvarint(buf, v));
}

size_t getUvarint(std::string_view src, uint64_t* v) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < src.size() && i < kMaxVarintLen64; i++) {
    auto b = static_cast<unsigned char>(src[i]);
    if (b < 0x80) {
      // The tenth byte may carry only the 64th bit.
      if (i == kMaxVarintLen64 - 1 && b > 1) return 0;
      *v = x | uint64_t(b) << shift;
      return i + 1;
    }
    x |= uint64_t(b & 0x7F) << shift;
    shift += 7;
  }
  // Reached when src is empty, ends inside the varint, or has ten continuation bytes; *v is left
  // untouched.
  return 0;
}

size_t encodeBlockHandle(char* dst, const blockHandle& bh) {
  size_t n = putUvarint(dst, bh.offset);
  return n + putUvarint(dst + n, bh.length);
}

void appendBlockHandle(std::string& dst, const blockHandle& bh) {
  char buf[kMaxBlockHandleLen];
  dst.append(buf, encodeBlockHandle(buf, bh));
}

std::pair<blockHandle, size_t> decodeBlockHandle(std::string_view src) {
  blockHandle bh;
  size_t n = getUvarint(src, &bh.offset);
  if (n == 0) return {blockHandle{}, 0};
  size_t m = getUvarint(src.substr(n), &bh.length);
  // bh.offset is already filled here, so a fresh handle is returned to keep the failure result all
  // zero.
  if (m == 0) return {blockHandle{}, 0};
  return {bh, n + m};
}

size_t sharedPrefixLen(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

std::string encodeFooter(const blockHandle& metaBH, const blockHandle& indexBH) {
  // The zero fill provides the padding. Two handles take at most 20 bytes each, so they end by
  // byte 40, where the magic starts.
  std::string f(kFooterLen, '\0');
  size_t n = encodeBlockHandle(f.data(), metaBH);
  encodeBlockHandle(f.data() + n, indexBH);
  putUint64LE(f.data() + kMagicOffset, kMagic);
  return f;
}

size_t snappyMaxCompressedLen(size_t n) { return snappy::MaxCompressedLength(n); }

size_t snappyCompress(std::string_view src, char* dst) {
  size_t out = 0;
  snappy::RawCompress(src.data(), src.size(), dst, &out);
  return out;
}

std::optional<size_t> snappyDecodedLen(std::string_view src) {
  size_t n = 0;
  if (!snappy::GetUncompressedLength(src.data(), src.size(), &n)) return std::nullopt;
  return n;
}

bool snappyDecompress(std::string_view src, char* dst) {
  return snappy::RawUncompress(src.data(), src.size(), dst);
}

snappyStream::snappyStream(std::string_view src, char* dst, size_t decodedLen)
    : ip_(reinterpret_cast<const unsigned char*>(src.data())),
      end_(reinterpret_cast<const unsigned char*>(src.data()) + src.size()),
      dst_(dst),
      len_(decodedLen) {
  // Skip the stated length (a varint of at most 5 bytes), which the caller has read.
  int i = 0;
  // Stops at the byte whose top bit is clear, which the step below consumes. Running out of input
  // or meeting five continuation bytes marks the stream bad instead.
  while (ip_ < end_ && i < 5 && (*ip_ & 0x80)) {
    ip_++;
    i++;
  }
  if (ip_ < end_ && i < 5) {
    ip_++;
  } else {
    bad_ = true;
  }
}

bool snappyStream::fill(size_t want) {
  auto fail = [this] {
    bad_ = true;
    return false;
  };
  // Clamping lets a caller ask for more than remains; without it the loop would fail at the end of
  // a complete stream.
  if (want > len_) want = len_;
  while (out_ < want) {
    if (bad_ || ip_ >= end_) return fail();
    const unsigned tag = *ip_++;
    size_t n, off = 0;
    switch (tag & 3) {
      case 0: {  // literal: length - 1 in the tag, or in the 1 to 4 bytes after it
        n = tag >> 2;
        if (n >= 60) {
          // Tag values 60 to 63 mean 1 to 4 length bytes. Tag F0 gives 60, so one byte follows; if
          // it is 99, the literal has 100 bytes.
          const size_t extra = n - 59;
          if (static_cast<size_t>(end_ - ip_) < extra) return fail();
          n = 0;
          for (size_t k = 0; k < extra; k++) n |= static_cast<size_t>(ip_[k]) << (8 * k);
          ip_ += extra;
        }
        n += 1;
        if (n > static_cast<size_t>(end_ - ip_) || n > len_ - out_) return fail();
        std::memcpy(dst_ + out_, ip_, n);
        ip_ += n;
        out_ += n;
        continue;
      }
      case 1:  // copy: length 4 to 11, offset of 11 bits
        if (ip_ >= end_) return fail();
        n = 4 + ((tag >> 2) & 7);
        // The top three tag bits are the high part of the offset: tag 29 (hex) followed by 04
        // gives length 6 and offset 260.
        off = (static_cast<size_t>(tag >> 5) << 8) | *ip_++;
        break;
      case 2:  // copy: length 1 to 64, offset of 16 bits
        if (end_ - ip_ < 2) return fail();
        n = (tag >> 2) + 1;
        off = static_cast<size_t>(ip_[0]) | static_cast<size_t>(ip_[1]) << 8;
        ip_ += 2;
        break;
      default:  // copy: length 1 to 64, offset of 32 bits
        if (end_ - ip_ < 4) return fail();
        n = (tag >> 2) + 1;
        off = getUint32LE(reinterpret_cast<const char*>(ip_));
        ip_ += 4;
        break;
    }
    // An offset beyond out_ would read before dst_. Since out_ never exceeds len_, the subtraction
    // cannot wrap.
    if (off == 0 || off > out_ || n > len_ - out_) return fail();
    char* d = dst_ + out_;
    const char* from = d - off;
    if (off >= n) {
      std::memcpy(d, from, n);
    } else {
      // The copy overlaps what it writes: a repeated pattern, byte by byte.
      for (size_t k = 0; k < n; k++) d[k] = from[k];
    }
    out_ += n;
  }
  return true;
}

}  // namespace leveldb::table
