// The SQLite peer of the side-by-side benchmark over Debian's SQLite library (bench/peers.sh
// builds it; the normal build does not need the library).
//
//   sqlite-peer load FILE DATA     stores every record of DATA in a new database FILE, in one
//                                  transaction, without syncing (the last value of a key wins)
//   sqlite-peer export FILE        prints every record as `key TAB value`, in key order
//   sqlite-peer count FILE         steps a cursor over every record and prints their number
//   sqlite-peer lookup FILE KEYS   times a lookup of each key of KEYS (`key TAB value` lines),
//                                  printing "<seconds> <lookups> <matched>"
//
// The records live in one table clustered on the key (WITHOUT ROWID), so the table is a single
// B-tree in key order, as the other peer's is. Keys are blobs, which compare bytewise. Every mode
// gives the page cache 64 MiB (the ceiling our import's peak memory is held to) instead of the
// library's 2 MiB default, so the peer is not slowed by a cache smaller than ours.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "peer_io.h"

namespace {

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite-peer: %s: %s\n", what,
                 db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

sqlite3* openDB(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  check(db, rc, ("open " + path).c_str());
  exec(db, "PRAGMA cache_size=-65536");
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr), sql);
  return st;
}

std::string_view column(sqlite3_stmt* st, int i) {
  const void* p = sqlite3_column_blob(st, i);
  return std::string_view(static_cast<const char*>(p), sqlite3_column_bytes(st, i));
}

int load(const std::string& path, const std::string& data) {
  if (::access(path.c_str(), F_OK) == 0) peers::die(("sqlite-peer: " + path + " exists").c_str());
  sqlite3* db = openDB(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // No rollback journal and no sync: the load is measured without durability, as the issue asks.
  exec(db, "PRAGMA journal_mode=OFF");
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
  exec(db, "BEGIN");
  sqlite3_stmt* ins = prepare(db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)");
  peers::LineReader in(data);
  std::string_view k, v;
  while (in.NextRecord(&k, &v)) {
    sqlite3_bind_blob(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    check(db, sqlite3_step(ins), "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec(db, "COMMIT");
  check(db, sqlite3_close(db), "close");
  return 0;
}

// Steps a query over every record in key order.
template <class Visit>
void walk(const std::string& path, const char* sql, Visit visit) {
  sqlite3* db = openDB(path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* st = prepare(db, sql);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) visit(st);
  check(db, rc, sql);
  sqlite3_finalize(st);
  check(db, sqlite3_close(db), "close");
}

int lookup(const std::string& path, const std::string& keyFile) {
  auto keys = peers::ReadLookups(keyFile);
  sqlite3* db = openDB(path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* get = prepare(db, "SELECT v FROM kv WHERE k = ?1");
  exec(db, "BEGIN");  // one read transaction, as the other sides' lookups see one state
  std::string value;
  peers::TimeLookups(keys, [&](const std::string& key, std::string_view* got) {
    sqlite3_bind_blob(get, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    int rc = sqlite3_step(get);
    bool found = rc == SQLITE_ROW;
    if (found) {
      value.assign(column(get, 0));
      *got = value;
    } else {
      check(db, rc, "lookup");
    }
    sqlite3_reset(get);
    return found;
  });
  exec(db, "COMMIT");
  sqlite3_finalize(get);
  check(db, sqlite3_close(db), "close");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load" && argc == 4) return load(argv[2], argv[3]);
  if (mode == "export" && argc == 3) {
    peers::Output out;
    walk(argv[2], "SELECT k, v FROM kv ORDER BY k",
         [&](sqlite3_stmt* st) { out.Record(column(st, 0), column(st, 1)); });
    return 0;
  }
  if (mode == "count" && argc == 3) {
    uint64_t n = 0;
    walk(argv[2], "SELECT k FROM kv", [&](sqlite3_stmt*) { n++; });
    std::printf("%llu\n", static_cast<unsigned long long>(n));
    return 0;
  }
  if (mode == "lookup" && argc == 4) return lookup(argv[2], argv[3]);
  peers::die("usage: sqlite-peer load FILE DATA | export FILE | count FILE | lookup FILE KEYS");
}
