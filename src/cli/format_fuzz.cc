// Fuzzes the record formats: any bytes encode to a form that decodes back to them (and an
// escaped form never holds a raw TAB or line end), any text either fails to decode or decodes
// to bytes whose own form decodes the same, and the line reader gets through any data file
// without failing its own checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/datafile.h"
#include "cli/format.h"

using namespace leveldb;

namespace {

class whole final : public storage::ByteReader {
 public:
  explicit whole(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* dst, size_t n) override {
    if (s_.empty()) return {0, storage::ErrEOF()};
    const size_t k = n < s_.size() ? n : s_.size();
    s_.copy(dst, k);
    s_.remove_prefix(k);
    return {k, Error()};
  }

 private:
  std::string_view s_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const cli::Format f = data[0] % 2 == 0 ? cli::Format::kEscaped : cli::Format::kHex;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string back, problem;
  const std::string form = cli::Encode(f, in);
  check(cli::Decode(f, form, &back, &problem) && back == in);
  if (f == cli::Format::kEscaped) check(form.find_first_of("\t\n\r") == std::string::npos);

  std::string bytes;
  if (cli::Decode(f, in, &bytes, &problem)) {
    check(cli::Decode(f, cli::Encode(f, bytes), &back, &problem) && back == bytes);
  } else {
    check(!problem.empty());
  }

  whole src(in);
  cli::DataReader lines(src, 64);
  cli::LineReader reader(lines, f);
  std::string_view k, v;
  while (reader.Next(&k, &v)) {
  }
  return 0;
}
