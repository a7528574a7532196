/*
 * Gathers output in buf_ and passes it to the stream when the next piece would overflow cap_, or
 * on Flush, which must end the run. The first failure stays in err_ and turns later writes into
 * no-ops.
 */
#include "cli/output.h"

#include <cerrno>

#include "leveldb/storage/storage.h"

namespace leveldb::cli {

Output::Output(std::FILE* to, std::string name, size_t bufferSize)
    : to_(to), name_(std::move(name)), cap_(bufferSize > 0 ? bufferSize : 1) {
  buf_.reserve(cap_);
}

void Output::Record(std::string_view key, std::string_view value) {
  if (err_) return;
  // The 2 counts the tab and the line feed.
  if (buf_.size() + key.size() + value.size() + 2 <= cap_) {
    // The common case: one line that fits, appended in one go.
    buf_.append(key);
    buf_.push_back('\t');
    buf_.append(value);
    buf_.push_back('\n');
    return;
  }
  append(key);
  append("\t");
  append(value);
  append("\n");
}

void Output::Line(std::string_view text) {
  append(text);
  append("\n");
}

void Output::Lines(std::string_view lines) { append(lines); }

void Output::append(std::string_view a) {
  if (err_) return;
  if (buf_.size() + a.size() > cap_) {
    // The buffered bytes go out first to keep the order: with cap_ 10 and 8 bytes held, 5 more
    // write out the 8 and are then buffered.
    writeOut(buf_);
    buf_.clear();
    if (a.size() >= cap_) {
      // Longer than the whole buffer: straight through.
      writeOut(a);
      return;
    }
  }
  buf_.append(a);
}

void Output::writeOut(std::string_view data) {
  if (err_ || data.empty()) return;
  // Cleared so that a stale errno is not reported; EIO stands in when the call sets none.
  errno = 0;
  if (std::fwrite(data.data(), 1, data.size(), to_) != data.size()) {
    err_ = Error::Make<storage::ErrOS>("write", name_, errno != 0 ? errno : EIO);
  }
}

Error Output::Flush() {
  writeOut(buf_);
  buf_.clear();
  if (!err_) {
    errno = 0;
    if (std::fflush(to_) != 0 || std::ferror(to_)) {
      err_ = Error::Make<storage::ErrOS>("write", name_, errno != 0 ? errno : EIO);
    }
  }
  return err_;
}

}  // namespace leveldb::cli
