// Subcommands of `leveldb-dump`, registered from their own files.
//
// Each tools/dump_<name>.cc defines its subcommand and registers it with a static object:
//
//   static int RunTable(const std::vector<std::string>& args, std::FILE* out);
//   static dump::Register reg("table", "FILE", "print the entries of a table file", RunTable);
//
// tools/CMakeLists.txt compiles every dump_*.cc into the program, so adding a subcommand
// touches no other file. The run function gets the arguments after the subcommand name and
// returns the exit status (0 ok, 1 the file was damaged or unreadable, 2 usage).
//
// The journal subcommand prints each record's size; a batch decoder registered with
// `SetBatchPrinter` (from dump_batch.cc) adds the decoded write batch of each record of a
// write-ahead journal, and a manifest decoder registered with `SetManifestRecordPrinter` the
// decoded session record of each record of a manifest.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace leveldb::dump {

using RunFunc = std::function<int(const std::vector<std::string>& args, std::FILE* out)>;

struct Command {
  std::string name;
  std::string usage;  // the arguments, e.g. "FILE"
  std::string help;   // one line
  RunFunc run;
};

// All registered commands, sorted by name when listed.
std::vector<Command>& Commands();

struct Register {
  Register(std::string name, std::string usage, std::string help, RunFunc run) {
    Commands().push_back({std::move(name), std::move(usage), std::move(help), std::move(run)});
  }
};

// Prints one journal record's decoded payload to out, each line indented by two spaces.
// Returns false when the payload does not decode (the caller then says so).
using RecordPrinter = std::function<bool(std::string_view record, std::FILE* out)>;

// Decoders of journal payloads; absent until some file registers them.
RecordPrinter& BatchPrinter();           // write-ahead journal records ("%06d.log")
RecordPrinter& ManifestRecordPrinter();  // manifest records ("MANIFEST-%06d")

struct SetBatchPrinter {
  explicit SetBatchPrinter(RecordPrinter p) { BatchPrinter() = std::move(p); }
};
struct SetManifestRecordPrinter {
  explicit SetManifestRecordPrinter(RecordPrinter p) { ManifestRecordPrinter() = std::move(p); }
};

}  // namespace leveldb::dump

namespace leveldb::dump {
// The journal subcommand's body, for tests: returns its exit status.
int DumpJournal(const std::string& path, std::FILE* out);
}  // namespace leveldb::dump
