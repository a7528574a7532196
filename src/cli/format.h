// The record formats of the tool: how keys and values are written on the command line, in the
// data file and in the output of export and get.
//
//   text     the bytes as they are (the data file of datafile.h: key TAB value, trimmed, and
//            unable to carry a TAB, a line feed, white space at the ends or an empty field).
//   escaped  readable text that carries any bytes: "\" is written "\\", TAB "\t", line feed
//            "\n", carriage return "\r", every other byte below 0x20, 0x7F and every byte that
//            is not part of a valid UTF-8 sequence (strict: no overlong forms, no surrogates,
//            nothing above U+10FFFF) as "\xHH" with two lower-case hex digits; all else as it
//            is. On reading, "\x" takes hex digits of either case and every byte other than
//            "\" stands for itself.
//   hex      every byte as two lower-case hex digits (either case on reading); an empty field
//            is empty.
//
// A data-file line in escaped or hex is the key, exactly one raw TAB, the value; nothing is
// trimmed and empty keys and values are allowed. `LineReader` reads such lines (and text lines,
// through the text rules) and reports a malformed one with its line number.
//
//   std::string bytes;
//   std::string problem;
//   if (!Decode(Format::kHex, "00ff", &bytes, &problem)) fail(problem);
//   std::string shown = Encode(Format::kEscaped, bytes);   // "\x00\xff"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/datafile.h"
#include "leveldb/errors/error.h"

namespace leveldb::cli {

enum class Format { kText, kEscaped, kHex };

// The format named `name` ("text", "escaped" or "hex").
std::optional<Format> ParseFormat(std::string_view name);

// Appends the bytes of `raw` written in format f to *out.
void AppendEncoded(Format f, std::string_view raw, std::string* out);

// The bytes of `raw` written in format f.
std::string Encode(Format f, std::string_view raw);

// Reads a key or value written in format f into *out (replacing it). On a mistake returns false
// and says what is wrong in *problem (for example `bad escape "\q"`). Text never fails.
bool Decode(Format f, std::string_view written, std::string* out, std::string* problem);

// The records of a data file in format f. For text it follows the rules of datafile.h (lines
// that are not records are skipped); for escaped and hex every line must be a record, and the
// first that is not ends the input with an error "line N: <problem>" (lines counted from 1).
class LineReader {
 public:
  // `lines` must outlive the reader.
  LineReader(DataReader& lines, Format f) : lines_(lines), format_(f) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next record. False at the end of the input, after a read error and after a malformed
  // line (see Err). The views are valid until the next call.
  bool Next(std::string_view* key, std::string_view* value);

  // The read error of the data file or the malformed line, once Next gave false because of it;
  // none at the end of the input.
  const Error& Err() const { return err_ ? err_ : lines_.Err(); }

 private:
  DataReader& lines_;
  Format format_;
  uint64_t line_ = 0;        // lines read so far
  std::string key_, value_;  // the decoded fields of the last record
  Error err_;
};

}  // namespace leveldb::cli
