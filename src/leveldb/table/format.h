// The byte layout of a table file, shared by the writer and the reader.
//
// A table file is, from offset 0: the data blocks, the filter block (when a filter made one),
// the meta-index block, the index block, and a 48-byte footer. Every block is followed by a
// 5-byte trailer: one compression byte (0 stored, 1 Snappy) and the masked CRC-32C of the
// stored block bytes and that byte, little-endian.
//
// The footer holds the meta-index handle and the index handle as varints, zero padding up to
// byte 40, and the 8 magic bytes 57 FB 80 8B 24 75 47 DB.
//
// Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "leveldb/errors/error.h"

namespace leveldb::table {

inline constexpr size_t kBlockTrailerLen = 5;
inline constexpr size_t kFooterLen = 48;
inline constexpr size_t kMagicOffset = 40;
inline constexpr uint64_t kMagic = 0xdb4775248b80fb57ull;
inline constexpr size_t kMaxVarintLen64 = 10;
inline constexpr size_t kMaxBlockHandleLen = 2 * kMaxVarintLen64;

// Compression byte of a block trailer.
inline constexpr uint8_t kBlockTypeNoCompression = 0;
inline constexpr uint8_t kBlockTypeSnappyCompression = 1;

// The position of a block: file offset of its first byte and its length without the trailer.
struct blockHandle {
  uint64_t offset = 0;
  uint64_t length = 0;

  friend bool operator==(const blockHandle&, const blockHandle&) = default;
};

// Unsigned base-128 varint of up to 64 bits. `putUvarint` writes at most 10 bytes into dst and
// returns the count.
size_t putUvarint(char* dst, uint64_t v);
void appendUvarint(std::string& dst, uint64_t v);

// Decodes a varint from the front of src. Returns the bytes consumed, or 0 when the varint is
// missing, runs past the end of src, or does not fit in 64 bits.
size_t getUvarint(std::string_view src, uint64_t* v);

inline void putUint32LE(char* dst, uint32_t v) {
  dst[0] = static_cast<char>(v);
  dst[1] = static_cast<char>(v >> 8);
  dst[2] = static_cast<char>(v >> 16);
  dst[3] = static_cast<char>(v >> 24);
}

inline uint32_t getUint32LE(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

inline uint64_t getUint64LE(const char* p) {
  return uint64_t(getUint32LE(p)) | uint64_t(getUint32LE(p + 4)) << 32;
}

inline void putUint64LE(char* dst, uint64_t v) {
  putUint32LE(dst, static_cast<uint32_t>(v));
  putUint32LE(dst + 4, static_cast<uint32_t>(v >> 32));
}

// Encodes bh into dst (room for kMaxBlockHandleLen bytes); returns the bytes used.
size_t encodeBlockHandle(char* dst, const blockHandle& bh);
void appendBlockHandle(std::string& dst, const blockHandle& bh);

// Decodes a handle from the front of src. Returns the handle and the bytes consumed; 0 bytes and
// a zero handle when either varint is missing, runs past the end or exceeds 64 bits.
std::pair<blockHandle, size_t> decodeBlockHandle(std::string_view src);

// Length of the common prefix of a and b.
size_t sharedPrefixLen(std::string_view a, std::string_view b);

// The 48 footer bytes for the two handles.
std::string encodeFooter(const blockHandle& metaBH, const blockHandle& indexBH);

// Snappy block compression. `snappyMaxCompressedLen` is the largest output for n input bytes.
size_t snappyMaxCompressedLen(size_t n);
// Compresses src into dst (room for snappyMaxCompressedLen bytes); returns the length.
size_t snappyCompress(std::string_view src, char* dst);
// The decoded length stated at the front of a compressed block; absent when unreadable.
std::optional<size_t> snappyDecodedLen(std::string_view src);
// Decompresses src into dst, which has exactly the decoded length. False on a malformed block.
bool snappyDecompress(std::string_view src, char* dst);

// Decodes a Snappy block a piece at a time into a buffer of its full decoded length, so that a
// reader can stop once it has the bytes it needs. Only whole elements are decoded, so `produced`
// may run past the length asked for. Every element is checked before it is copied: a malformed
// stream never makes it read or write outside src or dst. It does not check the part of the
// stream it was not asked to decode.
class snappyStream {
 public:
  // src: the compressed block; dst: room for decodedLen bytes (from snappyDecodedLen).
  snappyStream(std::string_view src, char* dst, size_t decodedLen);
  // Decodes until at least want (at most the decoded length) bytes are out. False when the
  // stream is malformed before that.
  bool fill(size_t want);
  size_t produced() const { return out_; }

 private:
  const unsigned char* ip_;
  const unsigned char* end_;
  char* dst_;
  size_t len_;
  size_t out_ = 0;
  bool bad_ = false;
};

// Largest expansion a valid Snappy stream can have: a block claiming to decode to more than
// this many times its compressed length (or to more than 2^32 - 1 bytes) is damaged, and its
// claimed length must not decide an allocation.
inline constexpr uint64_t kSnappyMaxExpansion = 22;

}  // namespace leveldb::table
