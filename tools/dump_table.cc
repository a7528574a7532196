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
#include "leveldb/errors/errors.h"
#include "leveldb/keys/key.h"
#include "leveldb/table/block.h"
#include "leveldb/table/errors.h"
#include "leveldb/table/format.h"
#include "leveldb/util/crc.h"
#include "leveldb/util/format.h"

namespace leveldb::dump {
namespace {

using table::blockHandle;

// Errors of the blocks walked here: the kind given by the caller, no file.
class dumpContext final : public table::blockContext {
 public:
  explicit dumpContext(const comparer::BasicComparer* c) : c_(c) {}
  const comparer::BasicComparer& cmp() const override { return *c_; }
  Error newErrCorruptedBH(const blockHandle& bh, std::string reason) const override {
    return Error::Make<table::ErrCorrupted>(static_cast<int64_t>(bh.offset),
                                            static_cast<int64_t>(bh.length), kind, reason);
  }
  std::string kind = "data-block";

 private:
  const comparer::BasicComparer* c_;
};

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

  // The decoded contents of the block at bh, or nothing (with a problem noted).
  std::optional<std::string> readBlock(const blockHandle& bh, std::string_view kind, bool count) {
    uint64_t end = file.size() - table::kFooterLen;
    if (bh.length > end || bh.offset > end - bh.length ||
        end - bh.length - bh.offset < table::kBlockTrailerLen) {
      problem(kind, bh.offset, "block handle out of range");
      return std::nullopt;
    }
    const char* p = file.data() + bh.offset;
    size_t n = bh.length;
    uint32_t want = table::getUint32LE(p + n + 1);
    uint32_t got = util::NewCRC(std::string_view(p, n + 1)).Value();
    if (want != got) {
      problem(kind, bh.offset, util::Sprintf("checksum mismatch, want=%#x got=%#x", want, got));
    }
    uint8_t type = static_cast<uint8_t>(p[n]);
    if (type == table::kBlockTypeNoCompression) {
      if (count) uncompressed++, storedBytes += n, decodedBytes += n;
      return std::string(p, n);
    }
    if (type != table::kBlockTypeSnappyCompression) {
      problem(kind, bh.offset, util::Sprintf("unknown compression type %#x", type));
      return std::nullopt;
    }
    auto dlen = table::snappyDecodedLen(std::string_view(p, n));
    if (!dlen || *dlen > table::kSnappyMaxExpansion * n || *dlen > 0xffffffffull) {
      problem(kind, bh.offset, "snappy: bad decoded length");
      return std::nullopt;
    }
    std::string outb(*dlen, '\0');
    if (!table::snappyDecompress(std::string_view(p, n), outb.data())) {
      problem(kind, bh.offset, "snappy: corrupt input");
      return std::nullopt;
    }
    if (count) compressed++, storedBytes += n, decodedBytes += outb.size();
    return outb;
  }

  // Walks the entries of a decoded block; false when the block's structure is damaged.
  template <class F>
  bool walk(const std::string& bytes, const blockHandle& bh, std::string_view kind, F&& f) {
    table::block b;
    b.bh = bh;
    b.data = bytes;
    if (auto reason = table::initBlock(b)) {
      problem(kind, bh.offset, *reason);
      return false;
    }
    auto ctx = std::make_shared<dumpContext>(comparer::DefaultComparer());
    ctx->kind = std::string(kind);
    table::blockIter it(ctx, &b, nullptr, nullptr, false);
    while (it.Next()) f(it.Key(), it.Value());
    if (Error e = it.GetError()) {
      auto* c = errors::As<table::ErrCorrupted>(e);
      problem(kind, bh.offset, c ? c->Reason : e.Text());
      return false;
    }
    return true;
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

  if (d.file.size() < table::kFooterLen) {
    d.problem("table", 0, "too small");
    return finish(0, 0, "");
  }
  const uint64_t footerPos = d.file.size() - table::kFooterLen;
  std::string_view footer(d.file.data() + footerPos, table::kFooterLen);
  if (table::getUint64LE(footer.data() + table::kMagicOffset) != table::kMagic) {
    d.problem("table-footer", footerPos, "bad magic number");
    return finish(0, 0, "");
  }
  auto [metaBH, n1] = table::decodeBlockHandle(footer.substr(0, table::kMagicOffset));
  auto [indexBH, n2] = n1 ? table::decodeBlockHandle(footer.substr(n1, table::kMagicOffset - n1))
                          : std::pair<blockHandle, size_t>{};
  if (n1 == 0 || n2 == 0) {
    d.problem("table-footer", footerPos,
              n1 == 0 ? "bad metaindex block handle" : "bad index block handle");
    return finish(0, 0, "");
  }

  std::string filter;
  if (auto meta = d.readBlock(metaBH, "meta-block", false)) {
    const uint64_t metaOff = metaBH.offset;  // a lambda may not capture a structured binding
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
