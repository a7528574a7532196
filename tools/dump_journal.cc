// leveldb-dump journal FILE: every record of a journal file (a write-ahead journal or a
// manifest), its offset and size, the decoded payload when a decoder is registered, and each
// damaged chunk with its offset. Reading goes on past damage.
#include <cinttypes>

#include "dump.h"
#include "dump_io.h"
#include "leveldb/journal/journal.h"
#include "leveldb/storage/fs.h"
#include "leveldb/util/format.h"

namespace leveldb::dump {
// Walks the file record by record and prints as it goes, so output before a reader error is kept.
// Returns 1 if the file cannot be opened, reading fails, or something is torn, dropped or
// undecodable.
int DumpJournal(const std::string& path, std::FILE* out) {
  auto [f, err] = storage::SystemFs()->Open(path, storage::OpenMode::kRead);
  if (err) {
    std::fprintf(out, "error: %s\n", err.Text().c_str());
    return 1;
  }
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // base name.
  std::string base = path.substr(path.find_last_of('/') + 1);
  auto fi = storage::ParseFileName(base);
  // When the name does not parse, its prefix decides: rfind with position 0 matches at the start
  // alone.
  bool manifest = fi ? fi->type == storage::FileType::kManifest : base.rfind("MANIFEST", 0) == 0;
  const RecordPrinter& printer = manifest ? ManifestRecordPrinter() : BatchPrinter();

  FsSource src(f.get());
  PrintDrops drops;
  drops.out = out;
  journal::Reader r(&src, &drops, /*strict=*/false, /*checksum=*/true);
  // The reader needs drops when it is built and drops needs the reader for offsets, so this link
  // is closed afterwards. It must be set before the first Next, since Drop dereferences it.
  drops.r = &r;
  std::fprintf(out, "journal %s\n", path.c_str());
  int records = 0, torn = 0, undecoded = 0;
  int status = 0;
  for (;;) {
    auto [rec, nerr] = r.Next();
    if (nerr == storage::ErrEOF()) break;
    if (nerr) {
      std::fprintf(out, "error: %s\n", nerr.Text().c_str());
      status = 1;
      break;
    }
    uint64_t off = r.RecordOffset();
    std::string payload;
    Error rerr = rec.ReadAll(&payload);
    if (rerr) {
      // A torn record takes no number: the next whole record gets the index this one would have
      // had.
      torn++;
      std::fprintf(out, "record at offset %" PRIu64 ": torn after %zu bytes (%s)\n", off,
                   payload.size(), rerr.Text().c_str());
      continue;
    }
    std::fprintf(out, "record %d at offset %" PRIu64 ": %zu bytes\n", records, off, payload.size());
    records++;
    // With no decoder registered the record still counts and is not an error. One that fails to
    // decode is counted in both records and undecoded.
    if (printer && !printer(payload, out)) {
      undecoded++;
      std::fprintf(out, "  (does not decode as a %s record)\n", manifest ? "manifest" : "batch");
    }
  }
  (void)f->Close();
  std::fprintf(out, "%d records, %d torn, %d damaged chunks", records, torn, drops.count);
  if (undecoded) std::fprintf(out, ", %d undecodable", undecoded);
  std::fprintf(out, "\n");
  if (torn || drops.count || undecoded) status = 1;
  return status;
}

namespace {

int run(const std::vector<std::string>& args, std::FILE* out) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: leveldb-dump journal FILE\n");
    return 2;
  }
  return DumpJournal(args[0], out);
}

Register reg("journal", "FILE",
             "print the records of a journal or manifest file and any damaged chunks", run);

}  // namespace
}  // namespace leveldb::dump
