// The file-system query behind the commands' path checks. The tool's only system calls outside
// the storage engine live here.
#pragma once

#include <string>

namespace leveldb::cli {

// True when a status query on `path` succeeds: it names an existing file or directory (a
// symbolic link counts by its target). Any failure, including an empty path, is false. The
// kind of file is not looked at.
bool CanExamine(const std::string& path);

}  // namespace leveldb::cli
