// The B-tree peer of the side-by-side benchmark over Debian's LMDB library (bench/peers.sh builds
// it; the normal build does not need the library).
//
//   lmdb-peer load DIR DATA      stores every record of DATA in a new environment in DIR, in one
//                                write transaction, without syncing (the last value of a key wins)
//   lmdb-peer export DIR         prints every record as `key TAB value`, in key order
//   lmdb-peer count DIR          walks a cursor over every record and prints their number
//   lmdb-peer lookup DIR KEYS    times a lookup of each key of KEYS (`key TAB value` lines),
//                                printing "<seconds> <lookups> <matched>"
//
// Keys compare bytewise (LMDB's default order), the order the tool's export uses.
#include <lmdb.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "peer_io.h"

namespace {

// Large enough for the biggest data set; the file grows only as pages are written.
constexpr size_t kMapSize = size_t{64} << 30;

void check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) {
    std::fprintf(stderr, "lmdb-peer: %s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

MDB_env* openEnv(const std::string& dir, unsigned flags) {
  MDB_env* env = nullptr;
  check(mdb_env_create(&env), "mdb_env_create");
  check(mdb_env_set_mapsize(env, kMapSize), "mdb_env_set_mapsize");
  check(mdb_env_open(env, dir.c_str(), flags, 0644), ("mdb_env_open " + dir).c_str());
  return env;
}

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

std::string_view view(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

int load(const std::string& dir, const std::string& data) {
  if (::mkdir(dir.c_str(), 0755) != 0) peers::dieErrno("mkdir " + dir);
  // No sync at commit: the peer's load is measured without durability, as the issue asks.
  MDB_env* env = openEnv(dir, MDB_NOSYNC);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
  check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
  peers::LineReader in(data);
  std::string_view k, v;
  while (in.NextRecord(&k, &v)) {
    MDB_val mk = val(k), mv = val(v);
    check(mdb_put(txn, dbi, &mk, &mv, 0), "mdb_put");
  }
  check(mdb_txn_commit(txn), "mdb_txn_commit");
  mdb_env_close(env);
  return 0;
}

// Walks every record in key order inside one read transaction.
template <class Visit>
void walk(const std::string& dir, Visit visit) {
  MDB_env* env = openEnv(dir, MDB_RDONLY);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  MDB_cursor* cur = nullptr;
  check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
  check(mdb_cursor_open(txn, dbi, &cur), "mdb_cursor_open");
  MDB_val k, v;
  int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  while (rc == MDB_SUCCESS) {
    visit(k, v);
    rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) check(rc, "mdb_cursor_get");
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  mdb_env_close(env);
}

int lookup(const std::string& dir, const std::string& keyFile) {
  auto keys = peers::ReadLookups(keyFile);
  MDB_env* env = openEnv(dir, MDB_RDONLY);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
  peers::TimeLookups(keys, [&](const std::string& key, std::string_view* got) {
    MDB_val mk = val(key), mv;
    int rc = mdb_get(txn, dbi, &mk, &mv);
    if (rc == MDB_NOTFOUND) return false;
    check(rc, "mdb_get");
    *got = view(mv);
    return true;
  });
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load" && argc == 4) return load(argv[2], argv[3]);
  if (mode == "export" && argc == 3) {
    peers::Output out;
    walk(argv[2], [&](const MDB_val& k, const MDB_val& v) { out.Record(view(k), view(v)); });
    return 0;
  }
  if (mode == "count" && argc == 3) {
    uint64_t n = 0;
    walk(argv[2], [&](const MDB_val&, const MDB_val&) { n++; });
    std::printf("%llu\n", static_cast<unsigned long long>(n));
    return 0;
  }
  if (mode == "lookup" && argc == 4) return lookup(argv[2], argv[3]);
  peers::die("usage: lmdb-peer load DIR DATA | export DIR | count DIR | lookup DIR KEYS");
}
