// What the tool says about itself for -version: its version, the Snappy version it was built
// with and the build type.
#pragma once

#include <cstdio>
#include <string_view>

namespace leveldb::cli {

// The tool's version ("1.0"): the project version of the build files, its one source.
std::string_view ToolVersion();

// Prints on `to`, one line each, "leveldb vX.Y", "snappy A.B.C" (the version of the Snappy
// headers the tool was compiled against) and "build type NAME" (as configured; "none" when the
// build named none).
void PrintVersion(std::FILE* to = stdout);

}  // namespace leveldb::cli
