// Fuzzes the data-file reader: for any bytes and any read boundaries (taken from the first
// input byte), the reader's lines must be those of a plain split at line feeds (after a UTF-8
// byte-order mark; a UTF-16 or UTF-32 one is refused), its records
// those of the line rules, and every record must keep the format's promises (no TAB inside,
// key and value non-empty and without white space at the line's ends).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/datafile.h"

using namespace leveldb;

namespace {

class pieces final : public storage::ByteReader {
 public:
  pieces(std::string_view s, size_t step) : s_(s), step_(step) {}
  Result<size_t> Read(char* dst, size_t n) override {
    if (s_.empty()) return {0, storage::ErrEOF()};
    size_t k = std::min({n, s_.size(), step_});
    std::copy_n(s_.data(), k, dst);
    s_.remove_prefix(k);
    return {k, Error()};
  }

 private:
  std::string_view s_;
  size_t step_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  const size_t initial = 1 + data[0] / 17;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  // A UTF-16 or UTF-32 byte-order mark at the start is refused before any line is read.
  const bool wide = in.starts_with(std::string_view("\xFF\xFE", 2)) ||
                    in.starts_with(std::string_view("\xFE\xFF", 2)) ||
                    in.starts_with(std::string_view("\x00\x00\xFE\xFF", 4));
  if (wide) {
    pieces src(in, step);
    cli::DataReader r(src, initial);
    std::string_view line;
    check(!r.NextLine(&line) && r.Err());
    return 0;
  }

  // The reference: split at line feeds, one CR before each line end dropped, no empty last line;
  // a UTF-8 byte-order mark at the start is not part of the first line.
  std::vector<std::string_view> want;
  std::string_view text = in;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (std::string_view rest = text; !rest.empty();) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    want.push_back(line);
  }

  pieces src(in, step);
  cli::DataReader r(src, initial);
  std::string_view line;
  size_t i = 0;
  while (r.NextLine(&line)) {
    check(i < want.size() && line == want[i]);
    // The trimmed line has nothing left to trim, and a record is exactly its two halves.
    const std::string_view t = cli::TrimSpace(line);
    check(cli::TrimSpace(t) == t);
    std::string_view k, v;
    if (cli::ParseRecord(line, &k, &v)) {
      check(!k.empty() && !v.empty());
      check(k.find('\t') == std::string_view::npos && v.find('\t') == std::string_view::npos);
      check(k.data() == t.data() && v.data() + v.size() == t.data() + t.size());
      check(k.data() + k.size() + 1 == v.data());  // the one TAB between them
    }
    i++;
  }
  check(i == want.size() && !r.Err());
  return 0;
}
