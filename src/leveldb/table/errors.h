// Error kinds and shared error values of the table namespace.
#pragma once

#include <cstdint>
#include <string>

#include "leveldb/errors/error.h"

namespace leveldb::table {

// A damaged table: the block (or footer, or whole file) at `Pos` of `Size` bytes, of kind
// "table", "table-footer", "meta-block", "index-block", "filter-block" or "data-block", and
// the check that failed. Callers receive it wrapped in `errors::ErrCorrupted` with the file.
class ErrCorrupted : public ErrorBase {
 public:
  ErrCorrupted(int64_t pos, int64_t size, std::string kind, std::string reason)
      : Pos(pos), Size(size), Kind(std::move(kind)), Reason(std::move(reason)) {}

  // "leveldb/table: corruption on <Kind> (pos=<Pos>): <Reason>"
  std::string Text() const override;

  int64_t Pos;
  int64_t Size;
  std::string Kind;
  std::string Reason;
};

// The same value as `errors::ErrNotFound()`: "leveldb: not found".
const Error& ErrNotFound();
// "leveldb/table: reader released"
const Error& ErrReaderReleased();
// "leveldb/table: iterator released"
const Error& ErrIterReleased();

}  // namespace leveldb::table
