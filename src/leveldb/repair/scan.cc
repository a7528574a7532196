#include "leveldb/repair/scan.h"

#include <algorithm>
#include <cinttypes>
#include <memory>

#include "leveldb/batch/batch.h"
#include "leveldb/errors/errors.h"
#include "leveldb/journal/journal.h"
#include "leveldb/storage/storage.h"
#include "leveldb/table/block.h"
#include "leveldb/table/errors.h"
#include "leveldb/table/format.h"
#include "leveldb/util/crc.h"
#include "leveldb/util/format.h"

namespace leveldb::repair {

namespace {

using table::blockHandle;

// The block context of the blocks walked here: corruptions carry the block kind and position,
// the caller adds the file.
class scanContext final : public table::blockContext {
 public:
  scanContext(const comparer::BasicComparer* c, std::string kind) : c_(c), kind_(std::move(kind)) {}
  const comparer::BasicComparer& cmp() const override { return *c_; }
  Error newErrCorruptedBH(const blockHandle& bh, std::string reason) const override {
    return Error::Make<table::ErrCorrupted>(static_cast<int64_t>(bh.offset),
                                            static_cast<int64_t>(bh.length), kind_, reason);
  }

 private:
  const comparer::BasicComparer* c_;
  std::string kind_;
};

}  // namespace

footerRead readFooter(std::string_view file) {
  footerRead r;
  if (file.size() < table::kFooterLen) {
    r.fault = footerRead::kTooSmall;
    return r;
  }
  r.pos = file.size() - table::kFooterLen;
  std::string_view footer = file.substr(r.pos);
  if (table::getUint64LE(footer.data() + table::kMagicOffset) != table::kMagic) {
    r.fault = footerRead::kBadMagic;
    return r;
  }
  auto [meta, n1] = table::decodeBlockHandle(footer.substr(0, table::kMagicOffset));
  if (n1 == 0) {
    r.fault = footerRead::kBadMetaHandle;
    return r;
  }
  auto [index, n2] = table::decodeBlockHandle(footer.substr(n1, table::kMagicOffset - n1));
  if (n2 == 0) {
    r.fault = footerRead::kBadIndexHandle;
    return r;
  }
  r.meta = meta;
  r.index = index;
  return r;
}

blockRead readTableBlock(std::string_view file, const blockHandle& bh, bool pastBadChecksum) {
  blockRead r;
  // The blocks lie before the footer; a file too short for one has none.
  const uint64_t end = file.size() < table::kFooterLen ? 0 : file.size() - table::kFooterLen;
  if (bh.length > end || bh.offset > end - bh.length ||
      end - bh.length - bh.offset < table::kBlockTrailerLen) {
    r.outOfRange = true;
    r.problems.push_back("block handle out of range");
    return r;
  }
  const char* p = file.data() + bh.offset;
  const size_t n = bh.length;
  const uint32_t want = table::getUint32LE(p + n + 1);
  const uint32_t got = util::NewCRC(std::string_view(p, n + 1)).Value();
  if (want != got) {
    r.problems.push_back(util::Sprintf("checksum mismatch, want=%#x got=%#x", want, got));
    if (!pastBadChecksum) return r;
  }
  const auto type = static_cast<uint8_t>(p[n]);
  if (type == table::kBlockTypeNoCompression) {
    r.data.emplace(p, n);
    return r;
  }
  if (type != table::kBlockTypeSnappyCompression) {
    r.problems.push_back(util::Sprintf("unknown compression type %#x", type));
    return r;
  }
  r.compressed = true;
  auto dlen = table::snappyDecodedLen(std::string_view(p, n));
  if (!dlen || *dlen > table::kSnappyMaxExpansion * n || *dlen > 0xffffffffull) {
    r.problems.push_back("snappy: bad decoded length");
    return r;
  }
  std::string dec(*dlen, '\0');
  if (!table::snappyDecompress(std::string_view(p, n), dec.data())) {
    r.problems.push_back("snappy: corrupt input");
    return r;
  }
  r.data = std::move(dec);
  return r;
}

std::optional<std::string> walkBlock(
    const std::string& bytes, const blockHandle& bh, std::string_view kind,
    const comparer::BasicComparer* cmp,
    const std::function<void(std::string_view, std::string_view)>& entry) {
  table::block b;
  b.bh = bh;
  b.data = bytes;
  if (auto reason = table::initBlock(b)) return reason;
  auto ctx = std::make_shared<scanContext>(cmp, std::string(kind));
  table::blockIter it(ctx, &b, nullptr, nullptr, false);
  while (it.Next()) entry(it.Key(), it.Value());
  if (Error e = it.GetError()) {
    auto* c = errors::As<table::ErrCorrupted>(e);
    return c ? c->Reason : e.Text();
  }
  return std::nullopt;
}

namespace {

struct tableScanner {
  std::string_view file;
  const iComparer& icmp;
  tableScan& out;

  void problem(std::string_view kind, uint64_t pos, std::string_view what) {
    out.problems.push_back(
        {pos, util::Sprintf("%.*s: %.*s", static_cast<int>(kind.size()), kind.data(),
                            static_cast<int>(what.size()), what.data())});
  }

  // The checked and decompressed contents of the block at bh, or nothing (with a problem: the
  // first one found, since a block whose checksum fails is not decoded).
  std::optional<std::string> readBlock(const blockHandle& bh, std::string_view kind) {
    blockRead r = readTableBlock(file, bh, /*pastBadChecksum=*/false);
    if (r.data) return std::move(r.data);
    std::string what = r.problems.front();
    if (r.outOfRange) what += util::Sprintf(" (length %" PRIu64 ")", bh.length);
    problem(kind, bh.offset, what);
    return std::nullopt;
  }

  // Walks the entries of a decoded block into a list; false (with a problem) when its
  // structure is damaged anywhere, so that a block is either used whole or not at all.
  bool entries(const std::string& bytes, const blockHandle& bh, std::string_view kind,
               const comparer::BasicComparer* cmp,
               std::vector<std::pair<std::string, std::string>>* into) {
    auto reason = walkBlock(bytes, bh, kind, cmp, [&](std::string_view k, std::string_view v) {
      into->emplace_back(std::string(k), std::string(v));
    });
    if (!reason) return true;
    problem(kind, bh.offset, *reason);
    return false;
  }
};

}  // namespace

tableScan scanTable(std::string_view data, const iComparer& icmp,
                    const std::function<void(std::string_view, std::string_view)>& entry,
                    const std::function<void(uint64_t)>& done) {
  tableScan out;
  tableScanner s{data, icmp, out};
  const footerRead footer = readFooter(data);
  switch (footer.fault) {
    case footerRead::kNone:
      break;
    case footerRead::kTooSmall:
      s.problem("table", 0, util::Sprintf("too small for a footer (%zu bytes)", data.size()));
      break;
    case footerRead::kBadMagic:
      s.problem("table-footer", footer.pos, "bad magic number");
      break;
    case footerRead::kBadMetaHandle:
      s.problem("table-footer", footer.pos, "bad meta-index block handle");
      break;
    case footerRead::kBadIndexHandle:
      s.problem("table-footer", footer.pos, "bad index block handle");
      break;
  }
  if (footer.fault != footerRead::kNone) {
    out.unreadable = true;
    return out;
  }
  const blockHandle metaBH = footer.meta, indexBH = footer.index;

  // The meta-index and the filter it names only speed up lookups: damage there is a problem,
  // but the entries stay readable.
  const comparer::BasicComparer* bytewise = comparer::DefaultComparer();
  if (auto meta = s.readBlock(metaBH, "meta-block")) {
    std::vector<std::pair<std::string, std::string>> metas;
    if (s.entries(*meta, metaBH, "meta-block", bytewise, &metas)) {
      for (const auto& [k, v] : metas) {
        if (k.rfind("filter.", 0) != 0) continue;
        auto [fbh, fn] = table::decodeBlockHandle(v);
        if (fn == 0) {
          s.problem("meta-block", metaBH.offset, "bad filter block handle");
        } else {
          (void)s.readBlock(fbh, "filter-block");
        }
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> index;
  auto indexBytes = s.readBlock(indexBH, "index-block");
  if (!indexBytes || !s.entries(*indexBytes, indexBH, "index-block", &icmp, &index)) {
    out.unreadable = true;
    return out;
  }

  std::string prev;  // the last key read, across blocks
  std::vector<std::pair<std::string, std::string>> kvs;
  uint64_t walked = 0;  // the end of the furthest data block walked
  for (const auto& [sep, handle] : index) {
    auto [bh, n] = table::decodeBlockHandle(handle);
    out.blocks++;
    // Every way out of this round has walked one more block: the progress report goes out at
    // the end of the round, with the end of the furthest block walked within the file (a bad
    // handle, or one that points outside the file, moves it nowhere).
    if (n != 0 && bh.offset <= data.size() && bh.length <= data.size() - bh.offset) {
      walked = std::max(
          walked, std::min<uint64_t>(bh.offset + bh.length + table::kBlockTrailerLen, data.size()));
    }
    struct reportAtEnd {
      const std::function<void(uint64_t)>& done;
      const uint64_t& walked;
      ~reportAtEnd() {
        if (done) done(walked);
      }
    } report{done, walked};
    if (n == 0) {
      s.problem("index-block", indexBH.offset, "bad data block handle");
      out.badBlocks++;
      continue;
    }
    kvs.clear();
    auto bytes = s.readBlock(bh, "data-block");
    if (!bytes || !s.entries(*bytes, bh, "data-block", &icmp, &kvs)) {
      out.badBlocks++;
      continue;
    }
    // The keys must be internal keys, rise through the table and stay within the separator
    // that the index gives for the block; a block that breaks this is not used.
    bool sound = true;
    std::string last = prev;
    for (const auto& [k, v] : kvs) {
      if (parsedIkey p = parseIkey(k); p.err) {
        s.problem("data-block", bh.offset,
                  util::Sprintf("key %s is not an internal key", util::Quote(k).c_str()));
        sound = false;
        break;
      }
      if (!last.empty() && icmp.Compare(last, k) >= 0) {
        s.problem("data-block", bh.offset,
                  util::Sprintf("keys out of order: %s after %s", iKey::StringOf(k).c_str(),
                                iKey::StringOf(last).c_str()));
        sound = false;
        break;
      }
      last = k;
    }
    if (sound && !kvs.empty() && icmp.Compare(kvs.back().first, sep) > 0) {
      s.problem(
          "data-block", bh.offset,
          util::Sprintf("last key %s beyond the index separator %s",
                        iKey::StringOf(kvs.back().first).c_str(), iKey::StringOf(sep).c_str()));
      sound = false;
    }
    if (!sound) {
      out.badBlocks++;
      continue;
    }
    for (const auto& [k, v] : kvs) {
      if (out.first.empty()) out.first = k;
      const uint64_t seq = iKey::parseNumOf(k).first;
      if (seq > out.maxSeq) out.maxSeq = seq;
      out.entries++;
      entry(k, v);
    }
    if (!kvs.empty()) {
      prev = kvs.back().first;
      out.last = prev;
    }
  }
  return out;
}

namespace {

// Notes every piece of damage the journal reader reports, with its offset.
struct noteDrops final : journal::Dropper {
  journal::Reader* r = nullptr;
  uint64_t size = 0;  // of the whole file
  std::vector<finding>* problems = nullptr;
  uint64_t bytes = 0;
  bool tornEnd = false;
  int count = 0;
  void Drop(const Error& err) override {
    auto* c = errors::As<journal::ErrCorrupted>(err);
    const uint64_t off = r->DamageOffset();
    // A record whose last part is missing at the very end of the file, or whose last chunk
    // runs past it, is a write cut short.
    if (c && ((c->reason == "missing chunk part" && off == size) ||
              (c->reason == "chunk length overflows block" && c->size >= 0 &&
               off + static_cast<uint64_t>(c->size) == size))) {
      tornEnd = true;
      return;
    }
    count++;
    if (c && c->size > 0) bytes += static_cast<uint64_t>(c->size);
    problems->push_back({off, c ? util::Sprintf("%s (%lld bytes dropped)", c->reason.c_str(),
                                                static_cast<long long>(c->size))
                                : err.Text()});
  }
};

}  // namespace

journalScan scanJournal(
    storage::ByteReader& r, uint64_t size,
    const std::function<void(uint64_t, kType, std::string_view, std::string_view)>& record,
    const std::function<void(uint64_t)>& done) {
  journalScan out;
  noteDrops drops;
  drops.size = size;
  drops.problems = &out.problems;
  journal::Reader jr(&r, &drops, /*strict=*/false, /*checksum=*/true);
  drops.r = &jr;
  std::string buf;
  Batch b;
  for (;;) {
    auto [rec, nerr] = jr.Next();
    if (nerr == storage::ErrEOF()) break;
    if (nerr) {
      out.problems.push_back({std::nullopt, "read: " + nerr.Text()});
      break;
    }
    buf.clear();
    if (Error e = rec.ReadAll(&buf)) {
      if (e == storage::ErrUnexpectedEOF()) continue;  // its damage was noted as a drop
      out.problems.push_back({jr.RecordOffset(), "read: " + e.Text()});
      break;
    }
    Error e = b.decode(0, buf);
    std::vector<std::tuple<kType, std::string, std::string>> recs;
    if (!e) {
      e = b.decodeRec([&](int, kType kt, std::string_view k, std::string_view v) {
        recs.emplace_back(kt, std::string(k), std::string(v));
        return Error();
      });
    }
    if (e) {
      out.skippedBatches++;
      out.problems.push_back({jr.RecordOffset(), "batch does not decode: " + e.Text()});
    } else {
      out.batches++;
      for (size_t i = 0; i < recs.size(); i++) {
        const uint64_t seq = b.seq + i;
        if (seq > out.maxSeq) out.maxSeq = seq;
        out.records++;
        record(seq, std::get<0>(recs[i]), std::get<1>(recs[i]), std::get<2>(recs[i]));
      }
    }
    if (done) done(jr.RecordOffset());
  }
  out.skippedBytes = drops.bytes;
  out.tornEnd = drops.tornEnd;
  return out;
}

manifestState replayManifest(storage::ByteReader& r, uint64_t size, int numLevel) {
  manifestState st;
  std::vector<finding> drops;
  noteDrops nd;
  nd.size = size;
  nd.problems = &drops;
  journal::Reader jr(&r, &nd, /*strict=*/false, /*checksum=*/true);
  nd.r = &jr;
  std::string buf;
  size_t seen = 0;  // drops already accounted to a record
  auto lost = [&] {
    if (drops.size() > seen) {
      st.dropped = true;
      for (size_t i = seen; i < drops.size(); i++) st.problems.push_back(drops[i]);
      seen = drops.size();
    }
  };
  for (;;) {
    auto [rec, nerr] = jr.Next();
    lost();
    if (nerr == storage::ErrEOF()) break;
    if (nerr) {
      st.dropped = true;
      st.problems.push_back({std::nullopt, "read: " + nerr.Text()});
      break;
    }
    buf.clear();
    if (Error e = rec.ReadAll(&buf)) {
      lost();
      if (e == storage::ErrUnexpectedEOF()) continue;
      st.dropped = true;
      st.problems.push_back({jr.RecordOffset(), "read: " + e.Text()});
      break;
    }
    lost();
    sessionRecord sr(numLevel);
    if (Error e = sr.decode(std::string_view(buf))) {
      st.dropped = true;
      st.problems.push_back({jr.RecordOffset(), "record does not decode: " + e.Text()});
      continue;
    }
    if (st.dropped) st.droppedBeforeGood = true;
    st.records++;
    for (const dtRecord& d : sr.deletedTables) st.levels[d.level].erase(d.num);
    for (const atRecord& a : sr.addedTables) st.levels[a.level][a.num] = a;
    sr.resetCompPtrs();
    sr.resetAddedTables();
    sr.resetDeletedTables();
    st.acc.merge(sr);
  }
  st.droppedBytes = nd.bytes;
  st.tornEnd = nd.tornEnd;
  if (st.tornEnd) st.dropped = true;
  return st;
}

Result<std::string> readFile(storage::Fs& fs, const std::string& path) {
  auto [f, err] = fs.Open(path, storage::OpenMode::kRead);
  if (err) return {std::string(), err};
  std::string out;
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto [n, rerr] = f->Read(buf.data(), buf.size());
    out.append(buf.data(), n);
    if (rerr == storage::ErrEOF() || (!rerr && n == 0)) break;
    if (rerr) {
      (void)f->Close();
      return {std::string(), rerr};
    }
  }
  (void)f->Close();
  return {std::move(out), Error()};
}

Result<dirFiles> listDir(storage::Fs& fs, const std::string& dir) {
  auto [l, err] = fs.List(dir);
  dirFiles d;
  if (err) return {std::move(d), err};
  for (const std::string& name : l.names) {
    if (name == "CURRENT") d.hasCurrent = true;
    if (auto fi = storage::ParseFileName(name)) d.byType[fi->type][fi->num] = name;
    d.names.push_back(name);
  }
  return {std::move(d), Error()};
}

std::vector<uint64_t> journalsToReplay(const std::map<uint64_t, std::string>& present,
                                       uint64_t journalNum, uint64_t prevJournalNum) {
  // As the open chooses them: every journal from the journal number on, with the previous
  // journal first; when none reaches the journal number, only the previous one.
  std::vector<uint64_t> out;
  if (prevJournalNum != 0 && prevJournalNum < journalNum && present.count(prevJournalNum)) {
    out.push_back(prevJournalNum);
  }
  for (auto it = present.lower_bound(journalNum); it != present.end(); ++it) {
    out.push_back(it->first);
  }
  return out;
}

}  // namespace leveldb::repair
