// Test support for the session, version and table-operation tests: a session over an in-memory
// file system with fault injection, and helpers that write real tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "leveldb/iterator/iterators.h"
#include "leveldb/keys/key.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/fs.h"
#include "leveldb/version/session_internal.h"
#include "testutil/kv_array.h"
#include "testutil/mem_fs.h"

namespace leveldb::testenv {

// One entry of a test table: user key, sequence number, kind, value.
struct Ent {
  std::string ukey;
  uint64_t seq;
  kType kt;
  std::string value;
};

inline iKey IK(std::string_view ukey, uint64_t seq = 1, kType kt = kTypeValue) {
  return newIkey(ukey, seq, kt);
}

// A database directory "/db" in memory with a session over it.
class Env {
 public:
  explicit Env(opt::Options opts = {}, uint64_t seed = 1)
      : fs(std::make_shared<testutil::MemFs>(seed)), opts(std::move(opts)) {
    fs->SetSortedListing(true);
  }
  ~Env() { Close(); }

  // Opens the storage and a session (without recovering or creating).
  Error Open() {
    Close();
    auto [st, err] = storage::OpenFs("/db", fs);
    if (err) return err;
    stor = std::move(st);
    auto [ss, serr] = session::newSession(stor.get(), &opts);
    if (serr) return serr;
    s = std::move(ss);
    return Error();
  }

  // Open, then recover or (for an empty directory) create.
  Error OpenDB() {
    if (Error e = Open()) return e;
    Error err = s->recover();
    if (err && storage::IsNotExist(err)) err = s->create();
    return err;
  }

  void Close() {
    if (s) {
      s->close();
      s->release();
      s.reset();
    }
    if (stor) {
      (void)stor->Close();
      stor.reset();
    }
  }

  // Writes a table of the entries (sorted here) through the table operations.
  tFilePtr Table(std::vector<Ent> ents) {
    std::vector<std::pair<std::string, std::string>> kv;
    for (const auto& e : ents)
      kv.push_back({std::string(IK(e.ukey, e.seq, e.kt).bytes()), e.value});
    std::sort(kv.begin(), kv.end(), [&](const auto& a, const auto& b) {
      return s->icmp()->Compare(a.first, b.first) < 0;
    });
    testutil::KVArray arr(std::move(kv));
    auto it = iterator::NewArrayIterator(&arr);
    auto res = s->tops()->createFrom(it.get());
    it->Release();
    EXPECT_FALSE(res.err) << res.err.Text();
    return res.t;
  }

  std::string Log() const { return fs->Contents("/db/LOG"); }
  bool Exists(const std::string& name) const { return fs->Exists("/db/" + name); }
  // Names of the files in /db.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [path, content] : fs->Files()) {
      if (path.rfind("/db/", 0) == 0) out.push_back(path.substr(4));
    }
    return out;
  }

  std::shared_ptr<testutil::MemFs> fs;
  opt::Options opts;
  storage::StoragePtr stor;
  std::unique_ptr<session> s;
};

// Occurrences of needle in hay.
inline int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

}  // namespace leveldb::testenv
