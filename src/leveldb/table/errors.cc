/*
 * Formats the message of a damaged table and supplies the shared error values, two built on first
 * use and one forwarded from the errors namespace.
 */
#include "leveldb/table/errors.h"

#include "leveldb/errors/errors.h"
#include "leveldb/util/format.h"

namespace leveldb::table {

std::string ErrCorrupted::Text() const {
  return util::Sprintf("leveldb/table: corruption on %s (pos=%lld): %s", Kind.c_str(),
                       static_cast<long long>(Pos), Reason.c_str());
}

const Error& ErrNotFound() { return errors::ErrNotFound(); }

const Error& ErrReaderReleased() {
  // Reader::Release compares the stored error with this value to recognise a repeated call.
  static const Error e = errors::New("leveldb/table: reader released");
  return e;
}

const Error& ErrIterReleased() {
  static const Error e = errors::New("leveldb/table: iterator released");
  return e;
}

}  // namespace leveldb::table
