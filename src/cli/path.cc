#include "cli/path.h"

#include <sys/stat.h>

namespace leveldb::cli {

bool CanExamine(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace leveldb::cli
