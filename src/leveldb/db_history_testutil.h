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

#include "leveldb/batch.h"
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

// The writes of a single-threaded workload in issue order (which is sequence order).
class History {
 public:
  // Starts a write (a Put, a Delete or a batch of them); returns its id.
  int begin(bool sync) {
    writes_.push_back({sync, false, false});
    return static_cast<int>(writes_.size()) - 1;
  }
  void put(int w, const std::string& k, const std::string& v) { ops_.push_back({k, v, w}); }
  void del(int w, const std::string& k) { ops_.push_back({k, std::nullopt, w}); }
  // Records what the writer was told.
  void done(int w, bool acked) {
    writes_[w].finished = true;
    writes_[w].acked = acked;
  }
  int size() const { return static_cast<int>(writes_.size()); }
  int acked() const {
    int n = 0;
    for (const auto& w : writes_) n += w.acked;
    return n;
  }

  // Empty when `got` is a state the recovered database may show; else the first problem.
  // For each key, the last write to it that must survive is L: the database must show L's
  // outcome or that of a later write to the key (a failed write may still have reached the
  // journal), never an older one; keys never written must be absent.
  std::string check(const KV& got, Durability d) const {
    int lastSyncedAck = -1;
    for (int i = 0; i < size(); i++) {
      if (writes_[i].acked && writes_[i].sync) lastSyncedAck = i;
    }
    auto mustSurvive = [&](int w) {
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
    };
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
          why += util::Sprintf(" (write #%d must survive: acked, %s)", list[last]->w,
                               x.sync ? "synced" : "not synced");
        }
        return why;
      }
    }
    return {};
  }

 private:
  struct write {
    bool sync, acked, finished;
  };
  struct op {
    std::string key;
    std::optional<std::string> value;  // absent: a deletion
    int w;
  };
  std::vector<write> writes_;
  std::vector<op> ops_;
};

// One random write of a workload over a small key space: a Put, a Delete or a batch of 1-4
// records, synced every few writes. Values are long enough that a small write buffer rotates.
inline Error randomWrite(DB* db, History& h, std::mt19937_64& rng, int keySpace, int syncEvery,
                         bool* wasSync = nullptr) {
  int n = h.size();
  bool sync = syncEvery > 0 && rng() % syncEvery == 0;
  if (wasSync) *wasSync = sync;
  opt::WriteOptions wo;
  wo.Sync = sync;
  int w = h.begin(sync);
  auto key = [&] { return util::Sprintf("k%03d", static_cast<int>(rng() % keySpace)); };
  auto value = [&] {
    return util::Sprintf("v%05d-", n) + std::string(20 + rng() % 120, 'a' + n % 26);
  };
  Error err;
  int kind = static_cast<int>(rng() % 10);
  if (kind < 6) {
    std::string k = key(), v = value();
    h.put(w, k, v);
    err = db->Put(k, v, &wo);
  } else if (kind < 8) {
    std::string k = key();
    h.del(w, k);
    err = db->Delete(k, &wo);
  } else {
    Batch b;
    for (int i = 0, m = 1 + static_cast<int>(rng() % 4); i < m; i++) {
      std::string k = key();
      if (rng() % 4 == 0) {
        h.del(w, k);
        (void)b.Delete(k);
      } else {
        std::string v = value() + util::Sprintf("/%d", i);
        h.put(w, k, v);
        (void)b.Put(k, v);
      }
    }
    err = db->Write(&b, &wo);
  }
  h.done(w, !err);
  return err;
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
