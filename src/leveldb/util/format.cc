/*
 * Builds the text for messages and logs: printf-style strings, quoted byte strings, durations and
 * byte counts, plus the two calls that print a message and abort. The variadic entry points share
 * one formatter that takes a va_list, and the count helpers go through it too. Durations are
 * instead written backwards into a fixed buffer, least significant digit first, so no digit count
 * is needed beforehand. Nothing here keeps mutable state between calls.
 */
#include "leveldb/util/format.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace leveldb::util {

namespace {

// Formats into a stack buffer first and allocates an exact-size string only when the result is
// longer than 255 characters. A formatting error yields an empty string.
std::string VSprintf(const char* fmt, va_list ap) {
  char small[256];
  // The first vsnprintf uses up the list it is given, so it gets a copy and ap stays usable for
  // the second pass.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is for the terminator, which lands on the string's own trailing null.
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

// Length of the valid UTF-8 sequence at s[i] that encodes a printable character, or 0.
size_t PrintableUtf8(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x20 && c < 0x7F) return 1;
  size_t len;
  uint32_t cp;
  // Starting at C2 rules out overlong two-byte forms, so the check after the loop covers only
  // lengths 3 and 4.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  // C1 controls and a few invisible formatting characters are escaped.
  if (cp >= 0x80 && cp < 0xA0) return 0;
  if (cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) return 0;
  return len;
}

}  // namespace

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Every branch advances i itself, by one byte or by a whole UTF-8 sequence.
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        i++;
        continue;
      case '\\':
        out += "\\\\";
        i++;
        continue;
      case '\n':
        out += "\\n";
        i++;
        continue;
      case '\t':
        out += "\\t";
        i++;
        continue;
      case '\r':
        out += "\\r";
        i++;
        continue;
      default:
        break;
    }
    size_t n = PrintableUtf8(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Only one byte is escaped before decoding resumes at the next, so a bad sequence comes out
      // byte by byte. The unsigned type keeps the kHex index from going negative.
      auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i++;
    }
  }
  out.push_back('"');
  return out;
}

void Fatal(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

void Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  // Must come before Fatal, which does not return.
  va_end(ap);
  Fatal(s);
}

}  // namespace leveldb::util

namespace leveldb::util {

namespace {

// Writes the fraction of v / 10^prec into the end of buf (before *w), dropping trailing zeros
// and the point when nothing is left; returns v / 10^prec.
uint64_t FmtFrac(char* buf, int* w, uint64_t v, int prec) {
  // Stays true from the first nonzero digit on: v = 1500 with prec 3 skips two zeros, writes "5"
  // and ".", and returns 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void FmtInt(char* buf, int* w, uint64_t v) {
  // The loop below would write nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned avoids signed overflow for INT64_MIN, whose magnitude is 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000ull) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ" in UTF-8 is C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, &w, u, prec);
    FmtInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, &w, u, 9);
    // u now holds whole seconds: 3723 leaves 3 s, then 62 minutes leave 2 m and 1 h.
    FmtInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string shortenb(int64_t n) {
  static const char* const kUnits[] = {"", "Ki", "Mi", "Gi"};
  int i = 0;
  // A negative n never enters the loop and so stays in bytes; the bound on i keeps the kUnits
  // index in range.
  for (; n > 1024 && i < 3; i++) n /= 1024;
  return Sprintf("%lld%sB", static_cast<long long>(n), kUnits[i]);
}

namespace {

// shortenb of a magnitude that may be 2^63 (the magnitude of INT64_MIN).
std::string ShortenMagnitude(uint64_t n) {
  static const char* const kUnits[] = {"", "Ki", "Mi", "Gi"};
  int i = 0;
  for (; n > 1024 && i < 3; i++) n /= 1024;
  return Sprintf("%llu%sB", static_cast<unsigned long long>(n), kUnits[i]);
}

}  // namespace

std::string sshortenb(int64_t n) {
  if (n == 0) return "~";
  uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  return (n < 0 ? "-" : "+") + ShortenMagnitude(mag);
}

std::string sint(int64_t n) {
  if (n == 0) return "~";
  uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  return Sprintf("%s%llu", n < 0 ? "-" : "+", static_cast<unsigned long long>(mag));
}

}  // namespace leveldb::util
