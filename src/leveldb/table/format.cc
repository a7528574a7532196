#include "leveldb/table/format.h"

#include <snappy.h>

#include <cstring>

namespace leveldb::table {

size_t putUvarint(char* dst, uint64_t v) {
  size_t i = 0;
  while (v >= 0x80) {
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

}  // namespace leveldb::table
