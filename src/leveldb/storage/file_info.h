// File types and the (type, number) identity of a database file.
#pragma once

#include <cstdint>
#include <string>

namespace leveldb::storage {

// Kinds of numbered files in a database directory. The values are bit flags so that a set of
// types can be given as a mask.
enum class FileType : int {
  kManifest = 1,
  kJournal = 2,
  kTable = 4,
  kTemp = 8,
};
constexpr int kTypeAll = 1 | 2 | 4 | 8;

// A file's identity: its type and its number.
struct FileInfo {
  FileType type = FileType::kJournal;
  uint64_t num = 0;

  // The canonical file name: "MANIFEST-%06d", "%06d.log", "%06d.ldb" or "%06d.tmp".
  std::string String() const;

  friend bool operator==(const FileInfo& a, const FileInfo& b) {
    return a.type == b.type && a.num == b.num;
  }
};

}  // namespace leveldb::storage
