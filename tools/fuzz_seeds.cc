// leveldb-fuzz-seeds DIR: writes the seed corpus of every fuzzer, one folder per fuzzer under
// DIR (tests/fuzz/seeds in the repository, which scripts/fuzz.sh hands to each fuzzer).
//
// Each seed is a small valid input made by the engine's own writers (journal, batch, manifest
// record, block, table), so that a fuzzer starts from inputs that pass the checksums and length
// checks and spends its time on the paths behind them. The output is deterministic: running the
// program again gives the same bytes unless a writer changed, and then the corpus should be
// written afresh and committed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/comparer/comparer.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/storage/io.h"
#include "leveldb/table/block_writer.h"
#include "leveldb/table/table_testutil.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_record.h"

namespace {

using namespace leveldb;

struct seed {
  std::string fuzzer;  // the fuzzer's name without "fuzz_"
  std::string name;
  std::string bytes;
};

// A batch of n records from seq on: puts of "key<i>", every third record a deletion.
std::string batchBytes(uint64_t seq, int n, size_t valueSize) {
  Batch b;
  for (int i = 0; i < n; i++) {
    std::string k = util::Sprintf("key%03d", i);
    Error err = i % 3 == 2 ? b.Delete(k) : b.Put(k, std::string(valueSize, char('a' + i % 26)));
    if (err) std::abort();
  }
  b.seq = seq;
  return std::string(b.encode());
}

// A journal image of the records, each written as one journal record.
std::string journalBytes(const std::vector<std::string>& records) {
  storage::StringWriter sink;
  journal::Writer w(&sink);
  for (const std::string& r : records) {
    if (w.WriteRecord(r)) std::abort();
  }
  if (w.Close()) std::abort();
  return sink.str();
}

iKey ik(std::string_view ukey, uint64_t seq) { return newIkey(ukey, seq, kTypeValue); }

std::vector<seed> seeds() {
  std::vector<seed> out;

  // Batches: one put, a mixed batch, an empty one (a journal may hold it).
  out.push_back({"batch", "put", batchBytes(1, 1, 5)});
  out.push_back({"batch", "mixed", batchBytes(100, 12, 20)});
  out.push_back({"batch", "empty", batchBytes(7, 0, 0)});

  // Journals: a few batches in one block; a batch spanning two blocks (first, middle and last
  // chunks); an empty record among others.
  out.push_back({"journal_reader", "batches",
                 journalBytes({batchBytes(1, 3, 10), batchBytes(4, 5, 30), batchBytes(9, 1, 0)})});
  out.push_back({"journal_reader", "spanning",
                 journalBytes({batchBytes(1, 2, 8), std::string(journal::kBlockSize + 100, 'x'),
                               batchBytes(3, 2, 8)})});
  out.push_back({"journal_reader", "empty-record", journalBytes({"", "abc", ""})});

  // Manifest records: the full snapshot a new manifest starts with, and the record of a
  // compaction (tables deleted and added, a compaction pointer).
  {
    sessionRecord r(7);
    r.setComparer("leveldb.BytewiseComparator");
    r.setJournalNum(12);
    r.setPrevJournalNum(0);
    r.setNextFileNum(20);
    r.setSeqNum(5000);
    r.addCompPtr(1, ik("m", 300));
    r.addTable(0, 14, 2048, ik("a", 4000), ik("k", 4100));
    r.addTable(1, 9, 65536, ik("a", 10), ik("z", 900));
    r.addTable(2, 5, 1 << 20, ik("b", 1), ik("y", 8));
    std::string enc;
    r.encodeTo(&enc);
    out.push_back({"session_record", "snapshot", enc});
  }
  {
    sessionRecord r(7);
    r.setJournalNum(13);
    r.setSeqNum(5200);
    r.addCompPtr(0, ik("k", 4100));
    r.delTable(0, 14);
    r.delTable(1, 9);
    r.addTable(1, 21, 30000, ik("a", 4000), ik("f", 12));
    r.addTable(1, 22, 30000, ik("g", 4001), ik("z", 900));
    std::string enc;
    r.encodeTo(&enc);
    out.push_back({"session_record", "compaction", enc});
  }
  // A manifest file holding both records.
  out.push_back(
      {"journal_reader", "manifest", journalBytes({out[out.size() - 2].bytes, out.back().bytes})});

  // Blocks: keys sharing prefixes, with restart points every 2 entries and every 16.
  for (int interval : {2, 16}) {
    table::blockWriter bw(interval);
    for (int i = 0; i < 24; i++) {
      bw.append(util::Sprintf("key%04d", i * 7), util::Sprintf("value%d", i));
    }
    bw.finish();
    out.push_back({"table_block", util::Sprintf("restart-%d", interval), bw.buf});
  }

  // Tables, with the test filter the reader fuzzer opens them with: small blocks so that the
  // index has several entries, Snappy-compressed and not.
  for (bool compressed : {true, false}) {
    table::testing::kvs e;
    for (int i = 0; i < 40; i++) {
      e.emplace_back(util::Sprintf("k%04d", i * 3), std::string(10 + i % 7, char('a' + i % 26)));
    }
    opt::Options o;
    o.BlockSize = 128;
    o.Filter = std::make_shared<table::testing::exactFilter>();
    if (!compressed) o.Compression = opt::NoCompression;
    std::string t = table::testing::buildTable(e, &o);
    out.push_back({"table_reader", compressed ? "snappy" : "plain", t});
  }

  // The verify's and the repair's readers: the first byte picks the table scanner (0), the
  // journal scanner (1) or the manifest replay (2). The table holds internal keys in several
  // blocks, as a database table does.
  {
    static const iComparer icmp(comparer::DefaultComparer());
    table::testing::kvs e;
    for (int i = 0; i < 40; i++) {
      e.emplace_back(
          std::string(newIkey(util::Sprintf("k%04d", i * 3), 100 + i, kTypeValue).bytes()),
          std::string(10 + i % 7, char('a' + i % 26)));
    }
    opt::Options o;
    o.BlockSize = 128;
    o.Comparer = std::shared_ptr<const comparer::Comparer>(&icmp, [](const comparer::Comparer*) {});
    out.push_back(
        {"repair_scan", "table", std::string("\x00", 1) + table::testing::buildTable(e, &o)});
    out.push_back({"repair_scan", "journal",
                   "\x01" + journalBytes({batchBytes(1, 3, 10), batchBytes(4, 5, 30)})});
  }
  for (const seed& s : std::vector<seed>(out)) {
    if (s.fuzzer == "journal_reader" && s.name == "manifest") {
      out.push_back({"repair_scan", "manifest", "\x02" + s.bytes});
    }
  }

  // Data files. The first byte picks the fuzzer's read sizes. The lines are written by hand:
  // besides records as the export writes them, the import reads lines that the export never
  // writes (Windows line ends, white space to trim, lines without a TAB or with two, a last
  // line without a line feed).
  out.push_back({"datafile", "records", std::string("\x03") + "apple\tred\nbanana\tyellow\n"});
  out.push_back({"datafile", "mixed",
                 std::string("\x2a") + "  key one\tvalue one \r\n\xc2\xa0nbsp\tkey\xe3\x80\x80\n" +
                     "no tab here\n\nthree\tfields\there\r\nlast\tline"});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  for (const seed& s : seeds()) {
    fs::path dir = fs::path(argv[1]) / s.fuzzer;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
    fs::path p = dir / s.name;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
    f.close();
    if (!f) {
      std::fprintf(stderr, "%s: write failed\n", p.c_str());
      return 1;
    }
  }
  return 0;
}
