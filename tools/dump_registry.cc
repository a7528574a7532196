// The registry behind dump.h.
#include "dump.h"

namespace leveldb::dump {

// The function-local static is built on first call, so code running during another file's static
// initialisation gets a constructed vector.
std::vector<Command>& Commands() {
  static std::vector<Command> cmds;
  return cmds;
}

RecordPrinter& BatchPrinter() {
  static RecordPrinter p;
  return p;
}

RecordPrinter& ManifestRecordPrinter() {
  static RecordPrinter p;
  return p;
}

}  // namespace leveldb::dump
