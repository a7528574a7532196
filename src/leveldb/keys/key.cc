/*
 * Packs, splits, prints and orders keys made of a user key and a fixed-size trailer. Packing runs
 * through appendIkey, with newIkey only reserving the space first, and reading decodes the last 8
 * bytes with loadLE64. parseIkey hands failures back as values, while the iKey accessors go
 * through AssertOf before they touch the trailer. iComparer does its own splitting, since it has
 * to accept keys that AssertOf would refuse, and leaves the order of user keys to ucmp.
 */
#include "leveldb/keys/key.h"

#include <cstring>

#include "leveldb/errors/errors.h"
#include "leveldb/util/format.h"

namespace leveldb {
namespace {

// Works byte by byte from the most significant end, so neither host byte order nor alignment
// matters; p must have 8 readable bytes.
uint64_t loadLE64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void storeLE64(char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

const char* kTypeString(kType kt) {
  switch (kt) {
    case kTypeDeletion:
      return "d";
    case kTypeValue:
      return "v";
  }
  return "x";
}

std::string_view kMaxNumBytes() {
  // Built once on first use and kept for the life of the process, so the returned view stays
  // valid.
  static const std::string b = [] {
    std::string s(8, '\0');
    storeLE64(s.data(), (kMaxSequence << 8) | static_cast<uint64_t>(kTypeSeek));
    return s;
  }();
  return b;
}

std::string ErrIkeyCorrupted::Text() const {
  return "leveldb: iKey " + util::Quote(Ikey) + " corrupted: " + Reason;
}

Error newErrIkeyCorrupted(std::string_view ikey, std::string reason) {
  return errors::NewErrCorrupted(
      std::nullopt, Error::Make<ErrIkeyCorrupted>(std::string(ikey), std::move(reason)));
}

void appendIkey(std::string* dst, std::string_view ukey, uint64_t seq, kType kt) {
  if (seq > kMaxSequence) util::Fatal("leveldb: invalid sequence number");
  // kType is signed: a negative kind widened to 64 bits would set the high bits and overwrite the
  // sequence.
  if (kt > kTypeValue || kt < 0) util::Fatal("leveldb: invalid type");
  // Bytes already in dst are kept. ukey must not point into dst, because the resize may move its
  // storage.
  size_t base = dst->size();
  dst->resize(base + ukey.size() + 8);
  if (!ukey.empty()) std::memcpy(dst->data() + base, ukey.data(), ukey.size());
  storeLE64(dst->data() + base + ukey.size(), (seq << 8) | static_cast<uint64_t>(kt));
}

iKey newIkey(std::string_view ukey, uint64_t seq, kType kt) {
  std::string b;
  b.reserve(ukey.size() + 8);
  appendIkey(&b, ukey, seq, kt);
  return iKey(std::move(b));
}

parsedIkey parseIkey(std::string_view ik) {
  parsedIkey r;
  if (ik.size() < 8) {
    r.err = newErrIkeyCorrupted(ik, "invalid length");
    return r;
  }
  uint64_t num = loadLE64(ik.data() + ik.size() - 8);
  // The mask leaves 0 to 255, so checking the upper bound is enough.
  auto kt = static_cast<kType>(num & 0xFF);
  if (kt > kTypeValue) {
    r.err = newErrIkeyCorrupted(ik, "invalid type");
    return r;
  }
  r.ukey = ik.substr(0, ik.size() - 8);
  r.seq = num >> 8;
  r.kt = kt;
  return r;
}

void iKey::AssertOf(std::string_view k) {
  if (k.size() < 8) {
    util::Fatalf("leveldb: iKey %s, len=%d: invalid length", util::Quote(k).c_str(),
                 static_cast<int>(k.size()));
  }
}

std::string_view iKey::ukeyOf(std::string_view k) {
  AssertOf(k);
  return k.substr(0, k.size() - 8);
}

uint64_t iKey::numOf(std::string_view k) {
  AssertOf(k);
  return loadLE64(k.data() + k.size() - 8);
}

std::pair<uint64_t, kType> iKey::parseNumOf(std::string_view k) {
  uint64_t num = numOf(k);
  auto kt = static_cast<kType>(num & 0xFF);
  if (kt > kTypeValue) {
    util::Fatalf("leveldb: iKey %s, len=%d: invalid type %#x", util::Quote(k).c_str(),
                 static_cast<int>(k.size()), static_cast<unsigned>(kt));
  }
  return {num >> 8, kt};
}

std::string iKey::StringOf(std::string_view k) {
  auto p = parseIkey(k);
  if (p.err) return "<invalid>";
  std::string u;
  // Only user keys of 9 bytes or more are shortened: "abcdefghi" as a value at sequence 42 prints
  // as abc..ghi,v42.
  if (p.ukey.size() > 8) {
    u = std::string(p.ukey.substr(0, 3)) + ".." + std::string(p.ukey.substr(p.ukey.size() - 3));
  } else {
    u = std::string(p.ukey);
  }
  return util::Sprintf("%s,%s%llu", u.c_str(), kTypeString(p.kt),
                       static_cast<unsigned long long>(p.seq));
}

void iKey::Assert() const {
  if (!b_) util::Fatal("leveldb: nil iKey");
  AssertOf(*b_);
}

std::string_view iKey::ukey() const {
  Assert();
  return ukeyOf(*b_);
}

uint64_t iKey::num() const {
  Assert();
  return numOf(*b_);
}

std::pair<uint64_t, kType> iKey::parseNum() const {
  Assert();
  return parseNumOf(*b_);
}

std::string iKey::String() const {
  if (!b_) return "<nil>";
  return StringOf(*b_);
}

// Total order: a key too short for a trailer is all user key with number 0. Such keys only come
// from damaged input, and the reader that parses them reports the corruption.
int iComparer::Compare(std::string_view a, std::string_view b) const {
  std::string_view ua = a.size() >= 8 ? a.substr(0, a.size() - 8) : a;
  std::string_view ub = b.size() >= 8 ? b.substr(0, b.size() - 8) : b;
  int x = ucmp->Compare(ua, ub);
  if (x != 0) return x;
  uint64_t na = a.size() >= 8 ? loadLE64(a.data() + a.size() - 8) : 0;
  uint64_t nb = b.size() >= 8 ? loadLE64(b.data() + b.size() - 8) : 0;
  // The larger number sorts first, so for one user key sequence 9 comes before 3, and at equal
  // sequences a value comes before a deletion.
  if (na > nb) return -1;
  if (na < nb) return 1;
  return 0;
}

std::string iComparer::Name() const { return ucmp->Name(); }

std::optional<std::string> iComparer::Separator(std::string dst, std::string_view a,
                                                std::string_view b) const {
  if (a.size() < 8 || b.size() < 8) return std::nullopt;
  std::string_view ua = a.substr(0, a.size() - 8), ub = b.substr(0, b.size() - 8);
  size_t base = dst.size();
  auto x = ucmp->Separator(std::move(dst), ua, ub);
  if (!x) return std::nullopt;
  // dst may arrive with a prefix, so only the bytes from base on are the new user key.
  std::string_view xu = std::string_view(*x).substr(base);
  // If ucmp shortens "abcd" to "abd" against "abzz", the maximum trailer puts the result ahead of
  // every real "abd" key. If the user key is unchanged, that trailer would sort the result before
  // a, so a's own is kept.
  if (xu.size() < ua.size() && ucmp->Compare(ua, xu) < 0) {
    x->append(kMaxNumBytes());
  } else {
    x->append(a.substr(a.size() - 8));
  }
  return x;
}

std::optional<std::string> iComparer::Successor(std::string dst, std::string_view b) const {
  if (b.size() < 8) return std::nullopt;
  std::string_view ub = b.substr(0, b.size() - 8);
  size_t base = dst.size();
  auto x = ucmp->Successor(std::move(dst), ub);
  if (!x) return std::nullopt;
  std::string_view xu = std::string_view(*x).substr(base);
  // The same choice as in Separator: an unshortened key keeps b's trailer so that the result does
  // not sort before b.
  if (xu.size() < ub.size() && ucmp->Compare(ub, xu) < 0) {
    x->append(kMaxNumBytes());
  } else {
    x->append(b.substr(b.size() - 8));
  }
  return x;
}

}  // namespace leveldb
