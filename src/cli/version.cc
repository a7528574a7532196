#include "cli/version.h"

#include <snappy-stubs-public.h>

#include <string>

#include "cli/print.h"

// Both come from the build files (src/cli/CMakeLists.txt), which take them from the project's
// version and the configured build type; the fallbacks only serve a build outside them.
#ifndef LEVELDB_TOOL_VERSION
#define LEVELDB_TOOL_VERSION "0.0"
#endif
#ifndef LEVELDB_BUILD_TYPE
#define LEVELDB_BUILD_TYPE ""
#endif

namespace leveldb::cli {

std::string_view ToolVersion() { return LEVELDB_TOOL_VERSION; }

void PrintVersion(std::FILE* to) {
  const std::string snappy = std::to_string(SNAPPY_MAJOR) + "." + std::to_string(SNAPPY_MINOR) +
                             "." + std::to_string(SNAPPY_PATCHLEVEL);
  const std::string_view buildType = LEVELDB_BUILD_TYPE;
  WriteLine(to, {"leveldb v" + std::string(ToolVersion())});
  WriteLine(to, {"snappy", snappy});
  WriteLine(to, {"build type", buildType.empty() ? "none" : buildType});
  std::fflush(to);
}

}  // namespace leveldb::cli
