// Test support: what a dump prints, captured in memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dump.h"

namespace leveldb::dump {

// Runs run(out) with out writing into memory; returns the text and sets *status to run's
// result.
template <class F>
std::string Capture(F run, int* status) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  *status = run(out);
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// The registered subcommand `name` run on one path (status -1 when no such command exists).
inline std::string RunCommand(const std::string& name, const std::string& path, int* status) {
  return Capture(
      [&](std::FILE* out) {
        for (auto& c : Commands()) {
          if (c.name == name) return c.run({path}, out);
        }
        return -1;
      },
      status);
}

}  // namespace leveldb::dump
