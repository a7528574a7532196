// Property queries and size estimates: an interim version (the full set comes with its own
// change).
#include "leveldb/db_core.h"
#include "leveldb/errors/errors.h"

namespace leveldb {

Result<std::string> getProperty(dbCore& db, std::string_view name) {
  if (Error e = db.ok()) return {std::string(), e};
  return {std::string(),
          errors::New("leveldb: GetProperty: unknown property: " + std::string(name))};
}

Result<Sizes> sizeOf(dbCore& db, const std::vector<util::Range>& ranges) {
  if (Error e = db.ok()) return {Sizes(), e};
  Sizes s;
  s.resize(ranges.size());
  return {s, Error()};
}

}  // namespace leveldb
