// Buffered result output for export and count, with the write checked.
//
// Lines follow the tool's print rule (operands joined by one space, then a line feed; see
// print.h) but are gathered in one large buffer and handed to the stream in big writes, so an
// export of millions of records costs a few hundred writes. Unlike a plain print, every write is
// checked: the first failure (a full disk behind a redirection, a closed pipe) is kept, later
// output is dropped, and `Flush` returns it, so a command never reports success after a
// truncated dump.
//
//   Output out(stdout);
//   for (...) { out.Record(key, value); if (out.Err()) break; }
//   if (Error err = out.Flush()) fail(err);
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "leveldb/errors/error.h"

namespace leveldb::cli {

class Output {
 public:
  static constexpr size_t kBufferSize = 1 << 20;

  // Writes to `to`, named `name` in error texts ("/dev/stdout" for the standard output).
  explicit Output(std::FILE* to, std::string name = "/dev/stdout", size_t bufferSize = kBufferSize);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The export line of one record: key, TAB, value, line feed, bytes unchanged.
  void Record(std::string_view key, std::string_view value);
  // One line of a single operand.
  void Line(std::string_view text);
  // Lines laid out already, each with its line feed: written as they are.
  void Lines(std::string_view lines);

  // Writes out what is buffered and flushes the stream. Returns the first write error ever met
  // (an `ErrOS` "write <name>: <reason>"), or none.
  [[nodiscard]] Error Flush();
  // The first write error met so far.
  const Error& Err() const { return err_; }

 private:
  void append(std::string_view a);
  void writeOut(std::string_view data);

  std::FILE* to_;
  std::string name_;
  std::string buf_;
  size_t cap_;
  Error err_;
};

}  // namespace leveldb::cli
