// Internal keys and the comparer over them.
//
// Every record in the memory table and in the table files is keyed by an internal key: the
// user key followed by an 8-byte little-endian trailer holding (sequence << 8) | kind. For one
// user key, newer records (higher sequence numbers) sort first.
//
//   iKey k = newIkey("abc", 42, kTypeValue);   // "abc" 01 2a 00 00 00 00 00 00
//   auto p = parseIkey(bytes_from_disk);       // validates; never stops the process
//   if (p.err) return p.err;                   // a corruption error
//
// Two kinds of checks live here. `parseIkey` is the validating path for bytes read from files
// or iterators: it reports a corruption error. `newIkey` and the `iKey` accessors guard keys
// the engine built itself (or validated already) and stop the process on a violation.
//
// `iComparer::Compare` is total: a key shorter than 8 bytes (which only damaged input can
// produce) compares as a user key made of all its bytes with number 0, so a damaged table is
// reported by whoever parses its keys instead of aborting inside a comparison.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/error.h"

namespace leveldb {

// The kind of a record.
using kType = int32_t;
inline constexpr kType kTypeDeletion = 0;
inline constexpr kType kTypeValue = 1;
// The kind used in keys built only for searching: the largest kind, so that a search key sorts
// before every stored record with the same user key and sequence number.
inline constexpr kType kTypeSeek = kTypeValue;

// "d" for a deletion, "v" for a value, "x" for anything else.
const char* kTypeString(kType kt);

// Sequence numbers use the low 56 bits of a uint64.
inline constexpr uint64_t kMaxSequence = (uint64_t{1} << 56) - 1;

// Length of the trailer of an internal key.
inline constexpr size_t kIkeyTrailerLen = 8;

// The trailer (kMaxSequence << 8) | kTypeSeek, little-endian: 01 FF FF FF FF FF FF FF. It sorts
// before every real trailer of the same user key.
std::string_view kMaxNumBytes();

// Detail of a key that failed `parseIkey`: "leveldb: iKey %q corrupted: %s".
class ErrIkeyCorrupted : public ErrorBase {
 public:
  ErrIkeyCorrupted(std::string ikey, std::string reason)
      : Ikey(std::move(ikey)), Reason(std::move(reason)) {}
  std::string Text() const override;

  std::string Ikey;  // private copy of the bad key
  std::string Reason;
};

// A corruption error wrapping an ErrIkeyCorrupted.
Error newErrIkeyCorrupted(std::string_view ikey, std::string reason);

// An internal key: absent ("nil") or owned bytes. The accessors are for keys that are known to
// be well formed; on a malformed key they stop the process. The static `...Of` forms do the
// same on bytes held elsewhere (iterator keys, block entries) without copying.
class iKey {
 public:
  iKey() = default;  // absent
  explicit iKey(std::string bytes) : b_(std::move(bytes)) {}
  explicit iKey(std::string_view bytes) : b_(std::string(bytes)) {}

  bool nil() const { return !b_.has_value(); }
  // The bytes; empty for an absent key.
  std::string_view bytes() const { return b_ ? std::string_view(*b_) : std::string_view(); }
  size_t size() const { return b_ ? b_->size() : 0; }

  // Fatal "leveldb: nil iKey" for an absent key, "leveldb: iKey %q, len=%d: invalid length"
  // for one shorter than 8 bytes. (Named `Assert` because `assert` is a macro.)
  void Assert() const;
  // The user key (a view into this key).
  std::string_view ukey() const;
  // The trailer number (sequence << 8) | kind.
  uint64_t num() const;
  // Sequence and kind; a kind above 1 is fatal "leveldb: iKey %q, len=%d: invalid type %#x".
  std::pair<uint64_t, kType> parseNum() const;
  // Log form: "<nil>", "<invalid>", or e.g. abc..xyz,d42.
  std::string String() const;

  static void AssertOf(std::string_view k);
  static std::string_view ukeyOf(std::string_view k);
  static uint64_t numOf(std::string_view k);
  static std::pair<uint64_t, kType> parseNumOf(std::string_view k);
  static std::string StringOf(std::string_view k);

  friend bool operator==(const iKey& a, const iKey& b) { return a.b_ == b.b_; }

 private:
  std::optional<std::string> b_;
};

// Builds ukey + trailer. Fatal "leveldb: invalid sequence number" if seq > kMaxSequence,
// "leveldb: invalid type" if kt > 1.
iKey newIkey(std::string_view ukey, uint64_t seq, kType kt);
// The same, appending to dst (no allocation when dst has room).
void appendIkey(std::string* dst, std::string_view ukey, uint64_t seq, kType kt);

// The result of `parseIkey`. On error the other fields are empty/zero.
struct parsedIkey {
  std::string_view ukey;  // view into the parsed bytes
  uint64_t seq = 0;
  kType kt = 0;
  Error err;
};

// Validates and splits an internal key. Errors (corruption wrapping ErrIkeyCorrupted):
// "invalid length" below 8 bytes, "invalid type" for a kind above 1.
parsedIkey parseIkey(std::string_view ik);

// The same split for the hot loops of the iterators, with no error object: false for a key
// that parseIkey refuses (the outputs are then unspecified; parseIkey gives the error).
inline bool splitIkey(std::string_view ik, std::string_view* ukey, uint64_t* seq, kType* kt) {
  if (ik.size() < 8) return false;
  uint64_t num;
  std::memcpy(&num, ik.data() + ik.size() - 8, 8);
  if constexpr (std::endian::native == std::endian::big) num = __builtin_bswap64(num);
  if (static_cast<kType>(num & 0xFF) > kTypeValue) return false;
  *ukey = ik.substr(0, ik.size() - 8);
  *seq = num >> 8;
  *kt = static_cast<kType>(num & 0xFF);
  return true;
}

// The comparer over internal keys, wrapping a user comparer (not owned; it must outlive this).
class iComparer final : public comparer::Comparer {
 public:
  explicit iComparer(const comparer::Comparer* ucmp) : ucmp(ucmp) {}

  // User key ascending, then trailer number descending. Total: see the file comment.
  int Compare(std::string_view a, std::string_view b) const override;
  // kIkeyBytewise over the process-wide bytewise comparer (identity, not name), else kOther.
  comparer::Order order() const override {
    return ucmp == comparer::DefaultComparer() ? comparer::Order::kIkeyBytewise
                                               : comparer::Order::kOther;
  }
  // The user comparer's name, unchanged.
  std::string Name() const override;
  // No result for keys shorter than 8 bytes.
  std::optional<std::string> Separator(std::string dst, std::string_view a,
                                       std::string_view b) const override;
  std::optional<std::string> Successor(std::string dst, std::string_view b) const override;

  // The user-level forms, straight to ucmp.
  std::string uName() const { return ucmp->Name(); }
  int uCompare(std::string_view a, std::string_view b) const { return ucmp->Compare(a, b); }
  std::optional<std::string> uSeparator(std::string dst, std::string_view a,
                                        std::string_view b) const {
    return ucmp->Separator(std::move(dst), a, b);
  }
  std::optional<std::string> uSuccessor(std::string dst, std::string_view b) const {
    return ucmp->Successor(std::move(dst), b);
  }

  const comparer::Comparer* ucmp;
};

}  // namespace leveldb
