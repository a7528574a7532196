// The data file of import (and the text export writes): one record per line, key TAB value.
//
// Rules, applied in this order:
//   1. Lines end at a line feed (0x0A). One carriage return (0x0D) right before the line feed is
//      not part of the line; a carriage return anywhere else is data. The last line may end
//      without a line feed.
//   2. The line is trimmed of Unicode white space at both ends, reading it as UTF-8: the ASCII
//      blanks TAB, LF, VT, FF, CR and space, then U+0085, U+00A0, U+1680, U+2000..U+200A,
//      U+2028, U+2029, U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 are never
//      white space, so the trim stops at them.
//   3. The trimmed line is split at every TAB. Exactly two fields make a record: the key, then
//      the value, both their bytes unchanged. Any other line (no TAB, two or more TABs, empty)
//      is skipped without a word.
// So a key never begins and a value never ends with white space, neither holds a TAB or a line
// feed, and neither is empty.
//
// The data file is UTF-8 (or any bytes that are not white space in it). A UTF-8 byte-order mark
// (EF BB BF) at its very start is dropped, so that it does not become part of the first key. A
// UTF-16 or UTF-32 byte-order mark there (FF FE, FE FF, FF FE 00 00, 00 00 FE FF) ends the
// reading with an error before the first line, naming the encoding and how to convert the file:
// read as bytes, such a file would give garbage records. These rules hold in every format.
//
// Lines may be up to 1 GiB long (`kMaxLine`, without the line end); a longer one ends the reading
// with an error naming its line number, so that a file without line ends (/dev/zero) cannot
// exhaust memory. `DataReader` reads the file through one buffer that grows to hold a long
// line and shrinks back to its initial size once past it, so its memory follows the line being
// read (about its length), never the file. Failing to get the memory for a line is an error of
// the reader too, naming the line.
//
//   DataReader r(src);
//   std::string_view key, value;
//   while (r.Next(&key, &value)) store(key, value);   // views valid until the next call
//   if (Error err = r.Err()) fail(err);                // a read error; none at the end
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/storage/io.h"

namespace leveldb::cli {

// The line with the white space of both its ends removed (rule 2). A view into `line`.
std::string_view TrimSpace(std::string_view line);

// Rules 2 and 3 on one line (without its line end): true with the key and value, views into
// `line`, when the line is a record.
bool ParseRecord(std::string_view line, std::string_view* key, std::string_view* value);

// Reads the lines of a byte stream (rule 1) and the records among them.
class DataReader {
 public:
  // The default first buffer; it doubles whenever one line does not fit.
  static constexpr size_t kInitialBuffer = 1 << 20;
  // The longest line accepted, without its line feed and the carriage return before it.
  static constexpr size_t kMaxLine = size_t{1} << 30;

  // `src` must outlive the reader.
  explicit DataReader(storage::ByteReader& src, size_t initialBuffer = kInitialBuffer,
                      size_t maxLine = kMaxLine);
  ~DataReader();
  DataReader(const DataReader&) = delete;
  DataReader& operator=(const DataReader&) = delete;

  // The next line, without its line feed and the carriage return before it. False at the end
  // of the input and after a read error (see Err); the line pending at a read error is not
  // returned. The view is valid until the next call.
  bool NextLine(std::string_view* line);

  // The next record, skipping the lines that are not records. Same end and views as NextLine.
  bool Next(std::string_view* key, std::string_view* value);

  // The error that ended the lines, once Next or NextLine gave false because of it: the
  // source's read error, a line longer than the limit, or no memory for a line. None at the end
  // of the input. Sticky.
  const Error& Err() const { return err_; }

  // The size of the buffer now (for tests of the memory bound).
  size_t BufferSize() const { return size_; }

  // The bytes read from the source so far (the byte-order mark included).
  uint64_t BytesRead() const { return bytesRead_; }
  // The lines returned by NextLine so far, including those Next skipped.
  uint64_t Lines() const { return lines_; }
  // The lines that Next skipped because they are not records, and the numbers (from 1) of the
  // first `kFirstSkipped` of them.
  static constexpr size_t kFirstSkipped = 5;
  uint64_t Skipped() const { return skipped_; }
  const std::vector<uint64_t>& FirstSkipped() const { return firstSkipped_; }

 private:
  // Reads more input behind the pending bytes, moving them to the front or doubling the buffer
  // when needed. False when nothing more can come (end of input or error).
  bool fill();
  // Moves the pending bytes to the front and gives the buffer the size `n` (at least the
  // pending bytes). False, with the error kept, when the memory cannot be had.
  bool resize(size_t n);
  // Returns the buffer to its initial size once the pending bytes fit in it again.
  void shrink();
  // Checks the length of the line being read (`n` bytes so far, line end not included).
  bool lineFits(size_t n);
  // Before the first line: drops a UTF-8 byte-order mark and refuses a UTF-16 or UTF-32 one.
  bool checkByteOrderMark();

  storage::ByteReader& src_;
  char* buf_ = nullptr;  // from malloc: a grown buffer is moved by realloc, not copied
  size_t size_ = 0;
  const size_t initial_;
  const size_t maxLine_;
  size_t start_ = 0;    // first byte not yet returned
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  uint64_t lines_ = 0;  // lines returned so far; the line being read is the next one
  uint64_t bytesRead_ = 0;
  uint64_t skipped_ = 0;
  std::vector<uint64_t> firstSkipped_;
  bool bomChecked_ = false;
  bool eof_ = false;
  Error err_;
};

}  // namespace leveldb::cli
