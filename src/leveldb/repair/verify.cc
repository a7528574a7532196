// The verify: every check reads a file and notes what it finds; nothing is written.
#include <algorithm>
#include <cinttypes>
#include <set>

#include "leveldb/comparer/comparer.h"
#include "leveldb/opt/options.h"
#include "leveldb/repair/repair.h"
#include "leveldb/repair/scan.h"
#include "leveldb/storage/io.h"
#include "leveldb/storage/storage.h"
#include "leveldb/util/format.h"

namespace leveldb::repair {

// Checks a database directory and gathers what it finds into one result, as problems (damage or
// inconsistency) and notes (harmless leftovers). Verify hands the result to a verifier, whose run
// lists the directory, follows CURRENT to its manifest, replays that, and holds the tables and
// journals on disk against the replayed state. The numbers of the listed tables and replayed
// journals are collected on the way, and the closing sweep reports the files outside those sets.
// When no manifest can be replayed, each table and journal is checked on its own instead, and the
// sweep is left out.
std::string Finding::Text() const {
  if (offset)
    return util::Sprintf("%s: offset %" PRIu64 ": %s", file.c_str(), *offset, what.c_str());
  return file + ": " + what;
}

namespace {

// Keeps references to the file system and the result, so both must outlive it. Verify fills it as
// an aggregate, so fs, dir and out must stay the first three members, in that order.
struct verifier {
  storage::Fs& fs;
  std::string dir;
  VerifyResult& out;
  iComparer icmp{comparer::DefaultComparer()};

  std::string path(const std::string& name) const { return dir + "/" + name; }

  void problem(const std::string& file, std::optional<uint64_t> off, std::string what) {
    out.problems.push_back({file, off, std::move(what)});
  }
  void note(const std::string& file, std::string what) {
    out.notes.push_back({file, std::nullopt, std::move(what)});
  }
  void addAll(const std::string& file, const std::vector<finding>& fs) {
    for (const finding& f : fs) problem(file, f.offset, f.what);
  }

  // Reads the file; a read failure is a problem of it.
  std::optional<std::string> read(const std::string& name) {
    auto [data, err] = readFile(fs, path(name));
    if (err) {
      problem(name, std::nullopt,
              storage::IsNotExist(err) ? std::string("missing") : "unreadable: " + err.Text());
      return std::nullopt;
    }
    // Counts only files read in full; a failed read has returned above.
    out.bytes += data.size();
    // A structured binding is not moved implicitly on return, so without the std::move the whole
    // file's contents would be copied.
    return std::move(data);
  }

  // Checks one table; returns its scan (none when it could not be read).
  std::optional<tableScan> table(const std::string& name, uint64_t* size = nullptr) {
    // Only a failed read gives no scan: a table with a damaged footer or index still returns one,
    // with the damage in its problems and its key bounds possibly empty.
    auto data = read(name);
    if (!data) return std::nullopt;
    if (size) *size = data->size();
    tableScan ts = scanTable(*data, icmp, [](std::string_view, std::string_view) {});
    addAll(name, ts.problems);
    out.records += ts.entries;
    return ts;
  }

  void journal(const std::string& name) {
    auto data = read(name);
    if (!data) return;
    storage::StringReader src(*data);
    journalScan js =
        scanJournal(src, data->size(), [](uint64_t, kType, std::string_view, std::string_view) {});
    addAll(name, js.problems);
    out.records += js.records;
    // A torn end is a note and not a problem, since an interrupted write is an expected state.
    if (js.tornEnd)
      note(name, "last record cut short by the end of the file (a write a crash cut short)");
  }

  void run();
};

void verifier::run() {
  auto [d, lerr] = listDir(fs, dir);
  if (lerr) {
    problem(dir, std::nullopt, "cannot list the directory: " + lerr.Text());
    return;
  }
  // The lookups create empty maps for absent types, so the code below needs no presence check. The
  // references stay valid when a later lookup adds another type, because inserting into a std::map
  // moves no element.
  auto& tables = d.byType[storage::FileType::kTable];
  auto& journals = d.byType[storage::FileType::kJournal];
  auto& manifests = d.byType[storage::FileType::kManifest];
  // A single database file is enough to go on: with tables but no CURRENT, the missing CURRENT
  // becomes a problem and the tables are still checked.
  if (!d.hasCurrent && tables.empty() && journals.empty() && manifests.empty()) {
    problem(dir, std::nullopt, "no database here (no CURRENT, manifest, table or journal)");
    return;
  }

  // Files kept by earlier opens and repairs are listed, never judged.
  if (auto [lost, err] = listDir(fs, path(kLostDir)); !err) {
    for (const std::string& n : lost.names) {
      note(std::string(kLostDir) + "/" + n, "kept from an earlier damage or repair");
    }
  }

  // Both sets are filled while the manifest's state is checked and are read again by the sweep at
  // the end.
  std::set<uint64_t> listed, replayed;
  std::optional<uint64_t> currentManifest;
  std::optional<manifestState> st;

  // CURRENT and the manifest it names.
  if (auto cur = read("CURRENT")) {
    // The emptiness test must come first, as back() on an empty string is undefined. Exactly one
    // newline is stripped, so "MANIFEST-000005\n" is parsed as "MANIFEST-000005".
    auto fi = cur->empty() || cur->back() != '\n'
                  ? std::nullopt
                  : storage::ParseFileName(std::string_view(*cur).substr(0, cur->size() - 1));
    if (!fi || fi->type != storage::FileType::kManifest) {
      problem("CURRENT", std::nullopt,
              "does not name a manifest on one line: " + util::Quote(*cur));
    } else if (!manifests.count(fi->num)) {
      problem("CURRENT", std::nullopt, "names " + fi->String() + ", which is missing");
    } else {
      // Set only for a manifest that was listed, so the later manifests[*currentManifest] lookups
      // find a name and never insert an empty one.
      currentManifest = fi->num;
    }
  }
  if (currentManifest) {
    const std::string name = manifests[*currentManifest];
    if (auto data = read(name)) {
      storage::StringReader src(*data);
      st = replayManifest(src, data->size(), opt::DefaultNumLevel);
      addAll(name, st->problems);
      if (st->tornEnd) {
        note(name, "last record cut short by the end of the file (a write a crash cut short)");
      }
      const sessionRecord& acc = st->acc;
      // One chain, so only the first cause is reported: with no record read, the comparer is
      // necessarily absent too and would only repeat the news.
      if (st->records == 0) {
        problem(name, std::nullopt, "no record could be read");
      } else if (!acc.has(tagComparer)) {
        problem(name, std::nullopt, "no record names the comparer");
      } else if (acc.comparer != icmp.uName()) {
        problem(name, std::nullopt,
                "comparer " + util::Quote(acc.comparer) + ", not " + util::Quote(icmp.uName()));
      }
      // The fields every manifest must give somewhere (not repeated when no record was read).
      for (const auto& [tag, what] : {std::pair{tagNextFileNum, "the next file number"},
                                      std::pair{tagJournalNum, "the journal number"},
                                      std::pair{tagSeqNum, "the last sequence number"}}) {
        if (st->records > 0 && !acc.has(tag)) {
          problem(name, std::nullopt, std::string("no record gives ") + what);
        }
      }
      if (acc.seqNum > kMaxSequence) {
        problem(name, std::nullopt,
                util::Sprintf("last sequence number %" PRIu64 " above the largest", acc.seqNum));
      }
    }
  }

  if (st) {
    const std::string mname = manifests[*currentManifest];
    const sessionRecord& acc = st->acc;
    for (const auto& [level, byNum] : st->levels) {
      if (level >= opt::DefaultNumLevel) {
        problem(mname, std::nullopt, util::Sprintf("lists tables at level %d", level));
      }
      std::vector<const atRecord*> sorted;
      for (const auto& [num, a] : byNum) {
        // Done before the checks that may skip the rest, so a listed table that turns out damaged
        // is not also reported as a leftover.
        listed.insert(num);
        sorted.push_back(&a);
        // Tested with count first because tables[num] would insert an empty name for a missing
        // table, which would then pass for a present one.
        const std::string tname = tables.count(num)
                                      ? tables[num]
                                      : storage::FileInfo{storage::FileType::kTable, num}.String();
        // File numbers in use must lie below the next one: with 12 as the next number, table 11
        // passes and table 12 is a problem.
        if (acc.has(tagNextFileNum) && num >= acc.nextFileNum) {
          problem(tname, std::nullopt,
                  util::Sprintf("number not below the next file number %" PRIu64, acc.nextFileNum));
        }
        if (!tables.count(num)) {
          problem(tname, std::nullopt,
                  util::Sprintf("listed at level %d by %s, missing", level, mname.c_str()));
          // The missing table stays in `sorted`, since the overlap check needs only the key ranges
          // the manifest records.
          continue;
        }
        uint64_t size = 0;
        auto ts = table(tname, &size);
        if (!ts) continue;
        out.tables++;
        if (size != a.size) {
          problem(tname, std::nullopt,
                  util::Sprintf("%" PRIu64 " bytes, the manifest records %" PRIu64, size, a.size));
        }
        // The recorded range may be wider than the keys read, but not narrower: for a recorded b
        // to m, keys from c to k pass, while a smallest key of a is a problem. An empty bound
        // means that no entry was read, so there is nothing to compare.
        if (!ts->first.empty() && icmp.Compare(ts->first, a.imin.bytes()) < 0) {
          problem(tname, std::nullopt,
                  "smallest key " + iKey::StringOf(ts->first) + " below the recorded " +
                      a.imin.String());
        }
        if (!ts->last.empty() && icmp.Compare(ts->last, a.imax.bytes()) > 0) {
          problem(
              tname, std::nullopt,
              "largest key " + iKey::StringOf(ts->last) + " above the recorded " + a.imax.String());
        }
      }
      // Sorted levels: no two tables overlap.
      if (level == 0) continue;
      // The map yields tables by number, which says nothing of key order; the neighbour comparison
      // below needs them by smallest key.
      std::sort(sorted.begin(), sorted.end(), [&](const atRecord* x, const atRecord* y) {
        return icmp.Compare(x->imin.bytes(), y->imin.bytes()) < 0;
      });
      // Comparing neighbours is enough to detect an overlap: if two ordered ranges overlap
      // anywhere in the level, some adjacent pair does too. Sharing a boundary key counts, hence
      // >= 0.
      for (size_t i = 1; i < sorted.size(); i++) {
        if (icmp.Compare(sorted[i - 1]->imax.bytes(), sorted[i]->imin.bytes()) >= 0) {
          problem(mname, std::nullopt,
                  util::Sprintf("tables %" PRIu64 " and %" PRIu64 " of level %d overlap",
                                sorted[i - 1]->num, sorted[i]->num, level));
        }
      }
    }
    // The journals an open replays; the one the manifest names must be there.
    if (acc.journalNum != 0 && !journals.count(acc.journalNum)) {
      problem(storage::FileInfo{storage::FileType::kJournal, acc.journalNum}.String(), std::nullopt,
              "named by " + mname + " as the journal to replay, missing");
    }
    for (uint64_t n : journalsToReplay(journals, acc.journalNum, acc.prevJournalNum)) {
      replayed.insert(n);
      journal(journals[n]);
    }
  } else {
    // Without a manifest nothing says which files count: check every one on its own.
    for (const auto& [num, name] : tables) {
      if (table(name)) out.tables++;
    }
    for (const auto& [num, name] : journals) journal(name);
    // The sweep below dereferences the replayed state and the current manifest, which are not both
    // set here.
    return;
  }

  // Files no version names. After a replay that lost anything, a table below the recovered
  // next file number (any table, when no record gave it) may hold what only a lost record
  // named; the next writable open must not remove it.
  const std::string mname = manifests[*currentManifest];
  const bool suspect = st->dropped;
  const uint64_t next = st->acc.has(tagNextFileNum) ? st->acc.nextFileNum : UINT64_MAX;
  for (const auto& [num, name] : tables) {
    if (listed.count(num)) continue;
    // With 20 as the next number and a record lost, unlisted table 15 is a problem and unlisted
    // table 25 only a note. A torn last record counts as lost here, although by itself it is just
    // a note.
    if (suspect && num < next) {
      problem(name, std::nullopt,
              "listed by no version, below the next file number: it may hold what a lost "
              "manifest record named");
    } else {
      note(name, "listed by no version: a leftover that the next writable open removes");
    }
  }
  for (const auto& [num, name] : journals) {
    if (!replayed.count(num)) {
      note(name, "replayed by no open: a leftover that the next writable open removes");
    }
  }
  for (const auto& [num, name] : manifests) {
    if (num != *currentManifest)
      note(name, "not current: a leftover that the next writable open removes");
  }
  for (const auto& [num, name] : d.byType[storage::FileType::kTemp]) {
    note(name, "a temporary file: a leftover of a repair cut short, which the next repair removes");
  }
}

}  // namespace

// Failures come back as problems in the result, even when the directory cannot be listed, so
// callers must look there and not expect a separate error.
VerifyResult Verify(storage::Fs& fs, const std::string& dir) {
  VerifyResult out;
  verifier v{fs, dir, out};
  v.run();
  return out;
}

}  // namespace leveldb::repair
