#include "cli/datafile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "leveldb/util/format.h"

namespace leveldb::cli {

namespace {

bool asciiSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// The UTF-8 length (2 or 3) of the white-space character that begins at s[i], or 0. Every
// white-space character above U+007F takes two or three bytes.
size_t wideSpaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  if (left >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (left < 3) return 0;
  if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
  if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
  if (b(0) != 0xE2) return 0;
  if (b(1) == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    const unsigned char c = b(2);
    return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
  }
  return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
}

}  // namespace

std::string_view TrimSpace(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    if (asciiSpace(static_cast<unsigned char>(line[i]))) {
      i++;
    } else if (size_t w = wideSpaceAt(line, i)) {
      i += w;
    } else {
      break;
    }
  }
  // From the end: the last character is white space when the line ends in one of the encodings
  // above. A decoder walking back finds the same character, because each encoding has exactly
  // one leading byte (its first) and that byte is the nearest one before the end.
  size_t j = line.size();
  while (j > i) {
    if (asciiSpace(static_cast<unsigned char>(line[j - 1]))) {
      j--;
    } else if (j - i >= 2 && wideSpaceAt(line, j - 2) == 2) {
      j -= 2;
    } else if (j - i >= 3 && wideSpaceAt(line, j - 3) == 3) {
      j -= 3;
    } else {
      break;
    }
  }
  return line.substr(i, j - i);
}

bool ParseRecord(std::string_view line, std::string_view* key, std::string_view* value) {
  const std::string_view t = TrimSpace(line);
  const size_t tab = t.find('\t');
  if (tab == std::string_view::npos) return false;
  if (t.find('\t', tab + 1) != std::string_view::npos) return false;
  *key = t.substr(0, tab);
  *value = t.substr(tab + 1);
  return true;
}

DataReader::DataReader(storage::ByteReader& src, size_t initialBuffer, size_t maxLine)
    : src_(src), initial_(initialBuffer > 0 ? initialBuffer : 1), maxLine_(maxLine) {
  (void)resize(initial_);
}

DataReader::~DataReader() { std::free(buf_); }

bool DataReader::resize(size_t n) {
  if (start_ > 0) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (n == size_) return true;
  // realloc moves a large buffer by remapping its pages, so growth neither copies the line nor
  // holds it twice.
  void* p = std::realloc(buf_, n);
  if (p == nullptr) {
    err_ = errors::New(util::Sprintf("data file line %llu: no memory for %zu bytes of it",
                                     static_cast<unsigned long long>(lines_ + 1), n));
    return false;
  }
  buf_ = static_cast<char*>(p);
  size_ = n;
  return true;
}

void DataReader::shrink() {
  if (size_ > initial_ && end_ - start_ <= initial_ / 2) (void)resize(initial_);
}

bool DataReader::lineFits(size_t n) {
  if (n <= maxLine_) return true;
  err_ = errors::New(util::Sprintf("data file line %llu is longer than %zu bytes",
                                   static_cast<unsigned long long>(lines_ + 1), maxLine_));
  return false;
}

bool DataReader::fill() {
  if (eof_ || err_) return false;
  if (end_ - start_ == size_) {
    // One line fills the whole buffer: double it, up to what the longest line and its line
    // end need. This is the only growth, so the buffer is never more than twice the line.
    const size_t cap = maxLine_ + 2;
    if (!resize(std::min(size_ > cap / 2 ? cap : size_ * 2, cap))) return false;
  } else if (start_ > 0) {
    (void)resize(size_);  // only moves the pending bytes to the front
  }
  // Reads of at most the initial size (64 KiB at least): what stands behind a long line is not
  // read ahead in one go, so the buffer holds little more than the line.
  const size_t chunk = std::max<size_t>(initial_, 64 << 10);
  auto [n, err] = src_.Read(buf_ + end_, std::min(size_ - end_, chunk));
  end_ += n;
  bytesRead_ += n;
  if (err == storage::ErrEOF()) {
    eof_ = true;
  } else if (err) {
    err_ = err;
    return false;
  }
  return n > 0 || !eof_;
}

bool DataReader::checkByteOrderMark() {
  bomChecked_ = true;
  // The longest mark is four bytes; a source may hand them over one at a time. (A reader made
  // for lines shorter than that cannot hold four bytes, and looks at what it can hold.)
  const size_t want = std::min<size_t>(4, maxLine_ + 2);
  while (end_ - start_ < want && fill()) {
  }
  if (err_) return false;
  const std::string_view head(buf_ + start_, std::min<size_t>(end_ - start_, 4));
  if (head.starts_with("\xEF\xBB\xBF")) {
    start_ += 3;
    return true;
  }
  // UTF-32 LE before UTF-16 LE: its mark begins with the UTF-16 LE one.
  struct Mark {
    std::string_view bytes, encoding, shown;
  };
  static constexpr Mark kMarks[] = {
      {std::string_view("\xFF\xFE\x00\x00", 4), "UTF-32 LE", "FF FE 00 00"},
      {std::string_view("\x00\x00\xFE\xFF", 4), "UTF-32 BE", "00 00 FE FF"},
      {"\xFF\xFE", "UTF-16 LE", "FF FE"},
      {"\xFE\xFF", "UTF-16 BE", "FE FF"},
  };
  for (const Mark& m : kMarks) {
    if (!head.starts_with(m.bytes)) continue;
    const std::string enc(m.encoding);
    const std::string from = enc.substr(0, 6);  // "UTF-16" or "UTF-32", as iconv names them
    err_ = errors::New(util::Sprintf(
        "data file is %s (it begins with the byte-order mark %s), not UTF-8: convert it first, "
        "for example with iconv -f %s -t UTF-8 FILE > FILE.utf8",
        enc.c_str(), std::string(m.shown).c_str(), from.c_str()));
    return false;
  }
  return true;
}

bool DataReader::NextLine(std::string_view* line) {
  if (err_) return false;
  if (!bomChecked_ && !checkByteOrderMark()) return false;
  shrink();
  for (;;) {
    const char* from = buf_ + start_ + scanned_;
    if (const void* lf = std::memchr(from, '\n', end_ - start_ - scanned_)) {
      const size_t at = static_cast<const char*>(lf) - buf_;
      std::string_view l(buf_ + start_, at - start_);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (!lineFits(l.size())) return false;
      start_ = at + 1;
      scanned_ = 0;
      lines_++;
      *line = l;
      return true;
    }
    scanned_ = end_ - start_;
    // No line feed yet: the line is at least this long (a carriage return at the end of what
    // was read may still be dropped).
    if (!lineFits(scanned_ > 0 && buf_[end_ - 1] == '\r' ? scanned_ - 1 : scanned_)) return false;
    if (!fill()) {
      if (err_) return false;
      if (start_ == end_) {
        shrink();  // the end: a grown buffer is not kept
        return false;
      }
      // The last line, without a line feed.
      std::string_view l(buf_ + start_, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      if (l.back() == '\r') l.remove_suffix(1);
      if (!lineFits(l.size())) return false;
      lines_++;
      *line = l;
      return true;
    }
  }
}

bool DataReader::Next(std::string_view* key, std::string_view* value) {
  std::string_view line;
  while (NextLine(&line)) {
    if (ParseRecord(line, key, value)) return true;
    skipped_++;
    if (firstSkipped_.size() < kFirstSkipped) firstSkipped_.push_back(lines_);
  }
  return false;
}

}  // namespace leveldb::cli
