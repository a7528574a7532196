/*
 * Turns raw keys and values into their written forms and back, and reads data-file records in
 * those forms. AppendEncoded and Decode pick the routine for the format, and the problem texts
 * quote bad input through the same escaping that AppendEncoded uses. LineReader::Next leaves text
 * records to the DataReader; for the other formats it splits each line at its TAB and decodes both
 * fields into its own buffers. The first malformed line is kept in err_ and ends the reading.
 */
#include "cli/format.h"

#include "leveldb/util/format.h"

namespace leveldb::cli {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a hex digit of either case, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parameter is unsigned so that b >> 4 lies in 0..15; a negative char would index before the
// table.
void appendHexByte(unsigned char b, std::string* out) {
  out->push_back(kHexDigits[b >> 4]);
  out->push_back(kHexDigits[b & 0xF]);
}

// The length of the valid UTF-8 sequence of two to four bytes that begins at s[i], or 0. The
// ranges of the second byte after E0, ED, F0 and F4 exclude the overlong forms, the surrogates
// U+D800..U+DFFF and everything above U+10FFFF.
size_t utf8SequenceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes first, so a sequence cut off by the end of s gives 0 instead of a read
  // past it.
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const auto within = [&](size_t k, unsigned char lo, unsigned char hi) {
    return i + k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char c = b(0);
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2. Bare continuation
  // bytes 80..BF match no range and reach the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return within(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return within(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendEscaped(std::string_view raw, std::string* out) {
  size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      if (size_t n = utf8SequenceAt(raw, i)) {
        out->append(raw.substr(i, n));
        i += n;
      } else {
        // Only this one byte is escaped and the scan resumes at the next, so a valid sequence
        // after a torn one survives: E2 82 E2 82 AC becomes \xe2\x82 and then the last three bytes
        // as they are.
        out->append("\\x");
        appendHexByte(c, out);
        i++;
      }
      continue;
    }
    switch (c) {
      // Without this, the four raw characters \x41 would read back as the single byte "A".
      case '\\':
        out->append("\\\\");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out->append("\\x");
          appendHexByte(c, out);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    i++;
  }
}

// Shows a short piece of the input in a problem text, itself escaped so that the message stays
// one readable line whatever the input holds.
std::string quoted(std::string_view piece) {
  std::string s = "\"";
  appendEscaped(piece, &s);
  s += "\"";
  return s;
}

bool decodeEscaped(std::string_view w, std::string* out, std::string* problem) {
  out->clear();
  // An escape is never shorter than the byte it stands for, so w.size() is enough room.
  out->reserve(w.size());
  for (size_t i = 0; i < w.size(); i++) {
    if (w[i] != '\\') {
      out->push_back(w[i]);
      continue;
    }
    if (i + 1 >= w.size()) {
      *problem = "a lone \"\\\" at the end";
      return false;
    }
    const char e = w[i + 1];
    switch (e) {
      case '\\':
        out->push_back('\\');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 'x': {
        // A missing digit counts as -1 just like a bad one, so one test covers both.
        const int hi = i + 2 < w.size() ? hexValue(w[i + 2]) : -1;
        const int lo = i + 3 < w.size() ? hexValue(w[i + 3]) : -1;
        if (hi < 0 || lo < 0) {
          *problem = "\"\\x\" without two hex digits: " + quoted(w.substr(i, 4));
          return false;
        }
        out->push_back(static_cast<char>(hi << 4 | lo));
        // Skips the two digits; the i++ after the switch and the one in the loop header pass the
        // "x" and the backslash, four characters in all.
        i += 2;
        break;
      }
      default:
        *problem = "bad escape " + quoted(w.substr(i, 2));
        return false;
    }
    i++;
  }
  return true;
}

bool decodeHex(std::string_view w, std::string* out, std::string* problem) {
  out->clear();
  // Digits are checked before the length, so "0x4" is reported for its "x" at 1, not for its odd
  // count. The decoding loop below can then use hexValue without testing for -1.
  for (size_t i = 0; i < w.size(); i++) {
    if (hexValue(w[i]) < 0) {
      *problem = util::Sprintf("not a hex digit at %zu: %s", i, quoted(w.substr(i, 1)).c_str());
      return false;
    }
  }
  if (w.size() % 2 != 0) {
    *problem = util::Sprintf("odd number of hex digits (%zu)", w.size());
    return false;
  }
  out->reserve(w.size() / 2);
  for (size_t i = 0; i < w.size(); i += 2) {
    out->push_back(static_cast<char>(hexValue(w[i]) << 4 | hexValue(w[i + 1])));
  }
  return true;
}

}  // namespace

std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "text") return Format::kText;
  if (name == "escaped") return Format::kEscaped;
  if (name == "hex") return Format::kHex;
  return std::nullopt;
}

// Existing content of *out is kept. raw must not view *out itself, because growing the string can
// move its bytes.
void AppendEncoded(Format f, std::string_view raw, std::string* out) {
  switch (f) {
    case Format::kText:
      out->append(raw);
      return;
    case Format::kEscaped:
      appendEscaped(raw, out);
      return;
    case Format::kHex:
      out->reserve(out->size() + 2 * raw.size());
      for (char c : raw) appendHexByte(static_cast<unsigned char>(c), out);
      return;
  }
}

std::string Encode(Format f, std::string_view raw) {
  std::string s;
  AppendEncoded(f, raw, &s);
  return s;
}

// After a failure *out may hold the bytes decoded before the mistake, so use it only when the
// result is true.
bool Decode(Format f, std::string_view written, std::string* out, std::string* problem) {
  switch (f) {
    case Format::kText:
      out->assign(written);
      return true;
    case Format::kEscaped:
      return decodeEscaped(written, out, problem);
    case Format::kHex:
      return decodeHex(written, out, problem);
  }
  return false;
}

bool LineReader::Next(std::string_view* key, std::string_view* value) {
  // Keeps a further call from reading on past the malformed line.
  if (err_) return false;
  if (format_ == Format::kText) return lines_.Next(key, value);
  std::string_view line;
  if (!lines_.NextLine(&line)) return false;
  line_++;
  std::string problem;
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) {
    problem = line.empty() ? "an empty line" : "no TAB between key and value";
  } else if (line.find('\t', tab + 1) != std::string_view::npos) {
    // decodeEscaped accepts a raw TAB as data, so a second one must be refused before decoding.
    problem = "more than one TAB";
  } else if (!Decode(format_, line.substr(0, tab), &key_, &problem)) {
    problem = "key: " + problem;
  } else if (!Decode(format_, line.substr(tab + 1), &value_, &problem)) {
    problem = "value: " + problem;
  }
  // An empty problem means success here, which relies on the decoders writing to it only when they
  // fail.
  if (!problem.empty()) {
    err_ = errors::New(
        util::Sprintf("line %llu: %s", static_cast<unsigned long long>(line_), problem.c_str()));
    return false;
  }
  *key = key_;
  *value = value_;
  return true;
}

}  // namespace leveldb::cli
