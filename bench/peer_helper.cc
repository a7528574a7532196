// leveldb-peer-helper: the two steps of the side-by-side benchmark (bench/peers.sh) that the tool
// has no command for, done through the public database interface only, as any caller would.
//
//   leveldb-peer-helper compact DIR        CompactRange over every key, then Close
//   leveldb-peer-helper lookup DIR KEYS    times a Get of each key of KEYS (`key TAB value`
//                                          lines, in that order), printing
//                                          "<seconds> <lookups> <matched>"
//
// Both open the database with default options, as the tool does.
#include <cstdio>
#include <string>

#include "leveldb/db.h"
#include "peers/peer_io.h"

namespace {

leveldb::DBPtr open(const std::string& dir) {
  auto [db, err] = leveldb::OpenFile(dir);
  if (err) peers::die(("leveldb-peer-helper: open " + dir + ": " + err.Text()).c_str());
  return std::move(db);
}

void closeDB(leveldb::DB* db) {
  if (auto err = db->Close()) peers::die(("leveldb-peer-helper: close: " + err.Text()).c_str());
}

int compact(const std::string& dir) {
  auto db = open(dir);
  if (auto err = db->CompactRange(leveldb::util::Range{})) {
    peers::die(("leveldb-peer-helper: compact: " + err.Text()).c_str());
  }
  closeDB(db.get());
  return 0;
}

int lookup(const std::string& dir, const std::string& keyFile) {
  auto keys = peers::ReadLookups(keyFile);
  auto db = open(dir);
  std::string value;
  peers::TimeLookups(keys, [&](const std::string& key, std::string_view* got) {
    auto r = db->Get(key);
    if (r.err) return false;  // a miss, or a read error: either way not a match
    value = std::move(r.value);
    *got = value;
    return true;
  });
  closeDB(db.get());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "compact" && argc == 3) return compact(argv[2]);
  if (mode == "lookup" && argc == 4) return lookup(argv[2], argv[3]);
  peers::die("usage: leveldb-peer-helper compact DIR | lookup DIR KEYS");
}
