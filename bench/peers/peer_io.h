// Plain-file helpers shared by the side-by-side benchmark programs (bench/peers.sh): a line
// reader for the data and key files, a buffered writer for exports, and the lookup timing loop.
// Only the standard library and POSIX are used, so that each program's own cost is its store's.
//
// The data the benchmark generates is `key TAB value` lines with no white space at their ends,
// so a record here is simply a line with exactly one TAB (a carriage return before the line
// feed is dropped); other lines are skipped, as the tool skips them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peers {

// Prints the message on standard error and exits with status 1.
[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// Prints the message, a colon and the system's text for errno, then exits with status 1.
[[noreturn]] inline void dieErrno(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Reads a file line by line through one growing buffer. A returned line is valid until the next
// call.
class LineReader {
 public:
  explicit LineReader(const std::string& path) : path_(path), buf_(1 << 20) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) dieErrno("open " + path);
  }
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed; false at the end of the file.
  bool Next(std::string_view* line) {
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf_.data() + pos_, '\n', end_ - pos_));
      if (nl != nullptr) {
        size_t n = nl - (buf_.data() + pos_);
        *line = std::string_view(buf_.data() + pos_, n);
        pos_ += n + 1;
        return true;
      }
      if (eof_) {
        if (pos_ == end_) return false;
        *line = std::string_view(buf_.data() + pos_, end_ - pos_);  // last line, no line feed
        pos_ = end_;
        return true;
      }
      // Move the partial line to the front, grow when one line fills the buffer, read more.
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
      if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
      ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r < 0) {
        if (errno == EINTR) continue;
        dieErrno("read " + path_);
      }
      if (r == 0) eof_ = true;
      end_ += static_cast<size_t>(r);
    }
  }

  // The next record: a line with exactly one TAB, split at it. False at the end of the file.
  bool NextRecord(std::string_view* key, std::string_view* value) {
    std::string_view line;
    while (Next(&line)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) {
        continue;
      }
      *key = line.substr(0, tab);
      *value = line.substr(tab + 1);
      if (key->empty() || value->empty()) continue;
      return true;
    }
    return false;
  }

 private:
  std::string path_;
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Buffers standard output in 1 MiB pieces and checks every write, so that an export cut short
// fails instead of passing the byte comparison by luck.
class Output {
 public:
  Output() { buf_.reserve(kSize); }
  ~Output() { Flush(); }

  void Record(std::string_view key, std::string_view value) {
    if (buf_.size() + key.size() + value.size() + 2 > kSize) Flush();
    buf_.append(key);
    buf_.push_back('\t');
    buf_.append(value);
    buf_.push_back('\n');
  }

  void Flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t w = ::write(1, buf_.data() + off, buf_.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        dieErrno("write /dev/stdout");
      }
      off += static_cast<size_t>(w);
    }
    buf_.clear();
  }

 private:
  static constexpr size_t kSize = 1 << 20;
  std::string buf_;
};

// The key file of the lookup runs: `key TAB value` lines, the value being what a lookup of the
// key must return.
inline std::vector<std::pair<std::string, std::string>> ReadLookups(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  LineReader r(path);
  std::string_view k, v;
  while (r.NextRecord(&k, &v)) out.emplace_back(k, v);
  return out;
}

// Times get(key, &value) over every key of the list, in the list's order, and prints
// "<seconds> <lookups> <matched>" on standard output: matched counts the lookups that found the
// key with the expected value. get returns false for a missing key.
template <class Get>
void TimeLookups(const std::vector<std::pair<std::string, std::string>>& keys, Get get) {
  size_t matched = 0;
  std::string_view got;
  auto start = std::chrono::steady_clock::now();
  for (const auto& [k, v] : keys) {
    if (get(k, &got) && got == v) matched++;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %zu %zu\n", secs, keys.size(), matched);
}

}  // namespace peers
