// leveldb-dump table FILE: the body of the subcommand, for tests.
#pragma once

#include <cstdio>
#include <string>

namespace leveldb::dump {
// Prints every entry of the table file and a summary; returns 0, or 1 when the file was
// unreadable or damaged.
int DumpTable(const std::string& path, std::FILE* out);
}  // namespace leveldb::dump
