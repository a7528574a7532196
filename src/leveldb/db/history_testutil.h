// Support for the whole-database durability tests (fault sweeps, power cuts, killed
// processes): a history of the writes a workload issued with what each writer was told, the
// check of a recovered database against it, a watchdog that turns a hang into a failure with
// a message, and the seed and soak switches read from the environment.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/db.h"
#include "leveldb/errors/errors.h"
#include "leveldb/opt/options.h"
#include "leveldb/util/format.h"

namespace leveldb::dbhist {

using KV = std::map<std::string, std::string>;

// LEVELDB_SOAK=1 turns the quick runs of these tests into long stress runs.
inline bool soak() {
  const char* s = std::getenv("LEVELDB_SOAK");
  return s && *s && std::string(s) != "0";
}

// The seeds a randomized test runs with: LEVELDB_SEED when set, else the given fixed seeds
// (plus a few time-based ones in soak mode). Each is printed so a failure can be replayed.
inline std::vector<uint64_t> seeds(std::vector<uint64_t> fixed, int soakExtra = 20) {
  if (const char* s = std::getenv("LEVELDB_SEED"); s && *s) {
    return {std::strtoull(s, nullptr, 0)};
  }
  if (soak()) {
    uint64_t base =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < soakExtra; i++) fixed.push_back(base + i * 7919);
  }
  return fixed;
}

// How much of the history must survive a recovery.
enum class Durability {
  kAcked,         // every acknowledged write (nothing was lost below the engine)
  kSynced,        // acknowledged synced writes only (a power cut)
  kSyncedPrefix,  // acknowledged synced writes and every write acknowledged before one of
                  // them (a killed process: the operating system keeps what was written)
};

// One write of a workload, planned ahead: a Put, a Delete or a batch.
struct PlannedWrite {
  struct rec {
    std::string key;
    std::optional<std::string> value;  // absent: a deletion
  };
  bool sync = false;
  bool batch = false;
  std::vector<rec> recs;
};

// A random write over keys prefix000..: 60% puts, 20% deletes, 20% batches of 1-4 records;
// about one in syncEvery is synced (never with 0). Values are long enough (20-140 bytes) that a
// small write buffer rotates often; `n` makes them unique. With bigEvery > 0, about one write
// in bigEvery has large values.
inline PlannedWrite planWrite(std::mt19937_64& rng, int n, int keySpace, int syncEvery,
                              const std::string& prefix = "k", int bigEvery = 0) {
  PlannedWrite pw;
  pw.sync = syncEvery > 0 && rng() % syncEvery == 0;
  auto key = [&] { return prefix + util::Sprintf("%03d", static_cast<int>(rng() % keySpace)); };
  // One write in bigEvery carries values of 10-70 KiB: journal records that span blocks.
  bool big = bigEvery > 0 && rng() % bigEvery == 0;
  auto value = [&] {
    size_t len = big ? 10000 + rng() % 60000 : 20 + rng() % 120;
    return util::Sprintf("v%05d-", n) + std::string(len, 'a' + n % 26);
  };
  int kind = static_cast<int>(rng() % 10);
  if (kind < 6) {
    pw.recs.push_back({key(), value()});
  } else if (kind < 8) {
    pw.recs.push_back({key(), std::nullopt});
  } else {
    pw.batch = true;
    for (int i = 0, m = 1 + static_cast<int>(rng() % 4); i < m; i++) {
      std::string k = key();
      if (rng() % 4 == 0) {
        pw.recs.push_back({k, std::nullopt});
      } else {
        pw.recs.push_back({k, value() + util::Sprintf("/%d", i)});
      }
    }
  }
  return pw;
}

inline Error applyWrite(DB* db, const PlannedWrite& pw) {
  opt::WriteOptions wo;
  wo.Sync = pw.sync;
  if (!pw.batch) {
    const auto& r = pw.recs[0];
    return r.value ? db->Put(r.key, *r.value, &wo) : db->Delete(r.key, &wo);
  }
  Batch b;
  for (const auto& r : pw.recs) {
    if (r.value) {
      (void)b.Put(r.key, *r.value);
    } else {
      (void)b.Delete(r.key);
    }
  }
  return db->Write(&b, &wo);
}

// The writes of one writer in issue order (which is their sequence order) with what the
// writer was told.
class History {
 public:
  // Adds a write that is about to be issued; returns its id.
  int add(const PlannedWrite& pw) {
    writes_.push_back({pw.sync, false});
    int w = static_cast<int>(writes_.size()) - 1;
    for (const auto& r : pw.recs) ops_.push_back({r.key, r.value, w});
    return w;
  }
  // Records what the writer was told.
  void done(int w, bool acked) { writes_[w].acked = acked; }
  int size() const { return static_cast<int>(writes_.size()); }
  bool acked(int w) const { return writes_[w].acked; }
  bool synced(int w) const { return writes_[w].sync; }
  int ackedCount() const {
    int n = 0;
    for (const auto& w : writes_) n += w.acked;
    return n;
  }

  // Empty when `got` is a state the recovered database may show; else the first problem.
  // mustSurvive(w) tells which writes the recovery has to keep. For each key, the last write
  // to it that must survive is L: the database must show L's outcome or that of a later write
  // to the key (a failed write may still have reached the journal), never an older one; keys
  // never written must be absent.
  template <typename Pred>
  std::string checkWith(const KV& got, Pred mustSurvive) const {
    std::map<std::string, std::vector<const op*>> perKey;
    for (const op& o : ops_) perKey[o.key].push_back(&o);
    for (const auto& [k, v] : got) {
      if (!perKey.count(k)) return "key " + util::Quote(k) + " was never written";
    }
    for (const auto& [k, list] : perKey) {
      int last = -1;
      for (int i = 0; i < static_cast<int>(list.size()); i++) {
        if (mustSurvive(list[i]->w)) last = i;
      }
      std::set<std::optional<std::string>> allowed;
      if (last < 0) allowed.insert(std::nullopt);
      for (int i = std::max(last, 0); i < static_cast<int>(list.size()); i++) {
        allowed.insert(list[i]->value);
      }
      std::optional<std::string> have;
      if (auto it = got.find(k); it != got.end()) have = it->second;
      if (!allowed.count(have)) {
        std::string why = "key " + util::Quote(k) + ": found " +
                          (have ? util::Quote(*have) : std::string("nothing")) + ", allowed:";
        for (const auto& a : allowed) why += " " + (a ? util::Quote(*a) : std::string("absent"));
        if (last >= 0) {
          const write& x = writes_[list[last]->w];
          why += util::Sprintf(" (write #%d must survive: acknowledged, %s)", list[last]->w,
                               x.sync ? "synced" : "not synced");
        }
        return why;
      }
    }
    return {};
  }

  std::string check(const KV& got, Durability d) const {
    int lastSyncedAck = -1;
    for (int i = 0; i < size(); i++) {
      if (writes_[i].acked && writes_[i].sync) lastSyncedAck = i;
    }
    return checkWith(got, [&](int w) {
      const write& x = writes_[w];
      if (!x.acked) return false;
      switch (d) {
        case Durability::kAcked:
          return true;
        case Durability::kSynced:
          return x.sync;
        case Durability::kSyncedPrefix:
          return w <= lastSyncedAck;
      }
      return false;
    });
  }

 private:
  struct write {
    bool sync, acked;
  };
  struct op {
    std::string key;
    std::optional<std::string> value;  // absent: a deletion
    int w;
  };
  std::vector<write> writes_;
  std::vector<op> ops_;
};

// Plans, records and applies one random write (see planWrite).
inline Error randomWrite(DB* db, History& h, std::mt19937_64& rng, int keySpace, int syncEvery,
                         int bigEvery = 0) {
  PlannedWrite pw = planWrite(rng, h.size(), keySpace, syncEvery, "k", bigEvery);
  int w = h.add(pw);
  Error err = applyWrite(db, pw);
  h.done(w, !err);
  return err;
}

// Only the records whose key starts with prefix.
inline KV withPrefix(const KV& kv, const std::string& prefix) {
  KV out;
  for (auto it = kv.lower_bound(prefix); it != kv.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    out.insert(*it);
  }
  return out;
}

// Every visible record, or the iterator's error.
inline Result<KV> scanAll(DB* db) {
  KV out;
  auto it = db->NewIterator();
  for (it->First(); it->Valid(); it->Next()) out[std::string(it->Key())] = it->Value();
  Error err = it->GetError();
  it->Release();
  return {out, err};
}

// Aborts the process with a message when a test step does not finish in time: a hang in CI
// then names the step instead of timing out silently.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), th_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  // Starts a new step: the limit counts from now.
  void step(const std::string& what) {
    std::lock_guard l(mu_);
    what_ = what;
    due_ = std::chrono::steady_clock::now() + limit_;
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    due_ = std::chrono::steady_clock::now() + limit_;
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= due_) {
        std::fprintf(stderr, "WATCHDOG: step did not finish in %llds: %s\n",
                     static_cast<long long>(limit_.count()), what_.c_str());
        std::fflush(stderr);
        std::abort();
      }
      cv_.wait_until(l, due_);
    }
  }
  std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string what_ = "(start)";
  std::chrono::steady_clock::time_point due_;
  std::thread th_;
};

}  // namespace leveldb::dbhist
