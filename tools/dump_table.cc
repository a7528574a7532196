// leveldb-dump table FILE: every entry of a table file (".ldb", or the older ".sst") as user
// key, sequence number, kind and value, then a summary: entries, data blocks, how many were
// compressed, stored and decoded sizes, the filter named in the meta-index, and every checksum
// or format problem found. Damage in one block does not stop the walk of the others.
#include "dump_table.h"

#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dump.h"
#include "leveldb/keys/key.h"
#include "leveldb/repair/scan.h"
#include "leveldb/table/format.h"
#include "leveldb/util/format.h"

namespace leveldb::dump {
namespace {

using table::blockHandle;

// The blocks are read by the repair module's readers, which keep going past damage; the dump
// notes what they find in its own words and goes on with the next block.
struct dumper {
  std::string file;
  std::FILE* out;
  std::vector<std::string> problems;
  int compressed = 0, uncompressed = 0;
  uint64_t storedBytes = 0, decodedBytes = 0;

  void problem(std::string_view kind, uint64_t pos, std::string_view what) {
    problems.push_back(util::Sprintf("%.*s at %" PRIu64 ": %.*s", static_cast<int>(kind.size()),
                                     kind.data(), pos, static_cast<int>(what.size()), what.data()));
  }

  // The decoded contents of the block at bh, or nothing (with a problem noted). A block whose
  // checksum fails is decoded all the same, so that the dump shows what it holds.
  std::optional<std::string> readBlock(const blockHandle& bh, std::string_view kind, bool count) {
    repair::blockRead r = repair::readTableBlock(file, bh, /*pastBadChecksum=*/true);
    for (const std::string& p : r.problems) problem(kind, bh.offset, p);
    if (r.data && count) {
      (r.compressed ? compressed : uncompressed)++;
      storedBytes += bh.length;
      decodedBytes += r.data->size();
    }
    return std::move(r.data);
  }

  // Walks the entries of a decoded block; false when the block's structure is damaged (the
  // entries before the damage have been walked).
  template <class F>
  bool walk(const std::string& bytes, const blockHandle& bh, std::string_view kind, F&& f) {
    auto reason = repair::walkBlock(bytes, bh, kind, comparer::DefaultComparer(), f);
    if (reason) problem(kind, bh.offset, *reason);
    return !reason;
  }
};

}  // namespace

int DumpTable(const std::string& path, std::FILE* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(out, "error: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  dumper d;
  d.file = ss.str();
  d.out = out;
  std::fprintf(out, "table %s (%zu bytes)\n", path.c_str(), d.file.size());

  auto finish = [&](uint64_t entries, int blocks, const std::string& filter) {
    std::fprintf(out, "entries: %" PRIu64 "\n", entries);
    std::fprintf(out, "data blocks: %d (compressed %d, uncompressed %d)\n", blocks, d.compressed,
                 d.uncompressed);
    std::fprintf(out, "data bytes: stored %" PRIu64 ", decoded %" PRIu64 "\n", d.storedBytes,
                 d.decodedBytes);
    std::fprintf(out, "filter: %s\n", filter.empty() ? "none" : filter.c_str());
    std::fprintf(out, "problems: %zu\n", d.problems.size());
    for (const auto& p : d.problems) std::fprintf(out, "  %s\n", p.c_str());
    return d.problems.empty() ? 0 : 1;
  };

  const repair::footerRead footer = repair::readFooter(d.file);
  switch (footer.fault) {
    case repair::footerRead::kNone:
      break;
    case repair::footerRead::kTooSmall:
      d.problem("table", 0, "too small");
      break;
    case repair::footerRead::kBadMagic:
      d.problem("table-footer", footer.pos, "bad magic number");
      break;
    case repair::footerRead::kBadMetaHandle:
      d.problem("table-footer", footer.pos, "bad metaindex block handle");
      break;
    case repair::footerRead::kBadIndexHandle:
      d.problem("table-footer", footer.pos, "bad index block handle");
      break;
  }
  if (footer.fault != repair::footerRead::kNone) return finish(0, 0, "");
  const blockHandle metaBH = footer.meta, indexBH = footer.index;

  std::string filter;
  if (auto meta = d.readBlock(metaBH, "meta-block", false)) {
    const uint64_t metaOff = metaBH.offset;
    d.walk(*meta, metaBH, "meta-block", [&](std::string_view k, std::string_view v) {
      if (k.substr(0, 7) == "filter.") {
        filter = std::string(k.substr(7));
        if (table::decodeBlockHandle(v).second == 0) {
          d.problem("meta-block", metaOff, "bad filter block handle");
        }
      }
    });
  }

  std::vector<blockHandle> data;
  if (auto index = d.readBlock(indexBH, "index-block", false)) {
    const uint64_t indexOff = indexBH.offset;
    d.walk(*index, indexBH, "index-block", [&](std::string_view, std::string_view v) {
      auto [bh, n] = table::decodeBlockHandle(v);
      if (n == 0) {
        d.problem("index-block", indexOff, "bad data block handle");
        return;
      }
      data.push_back(bh);
    });
  }

  uint64_t entries = 0;
  for (const blockHandle& bh : data) {
    auto bytes = d.readBlock(bh, "data-block", true);
    if (!bytes) continue;
    d.walk(*bytes, bh, "data-block", [&](std::string_view k, std::string_view v) {
      entries++;
      parsedIkey p = parseIkey(k);
      if (p.err) {
        std::fprintf(out, "%s (not an internal key) %s\n", util::Quote(k).c_str(),
                     util::Quote(v).c_str());
        return;
      }
      std::fprintf(out, "%s seq=%" PRIu64 " kind=%s %s\n", util::Quote(p.ukey).c_str(), p.seq,
                   p.kt == kTypeDeletion ? "del" : "val", util::Quote(v).c_str());
    });
  }
  return finish(entries, static_cast<int>(data.size()), filter);
}

namespace {
int runTable(const std::vector<std::string>& args, std::FILE* out) {
  if (args.size() != 1) {
    std::fprintf(out, "usage: leveldb-dump table FILE\n");
    return 2;
  }
  return DumpTable(args[0], out);
}
Register reg("table", "FILE", "print the entries of a table file (.ldb or .sst) and a summary",
             runTable);
}  // namespace

}  // namespace leveldb::dump
