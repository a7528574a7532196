// Compaction tasks of an open database and the command protocol the rest of the core uses to
// talk to them.
//
// Two tasks reshape the files: the memory-table-compaction task writes a frozen memory table
// into a table file (`mCompaction`), and the table-compaction task merges tables from one level
// into the next (`tCompaction`). A third, the compaction-error task (`compactionError`), keeps
// the latest compaction error and offers it to whoever waits on a compaction. Each runs on its
// own thread, started by openDB and joined by Close; each returns once `closeC` is closed.
//
// Commands travel on `mcompCmdC` and `tcompCmdC` (rendezvous queues):
//   compSendIdle     waits until the task has finished everything queued before; returns the
//                    compaction error offered on compErrC meanwhile, or ErrClosed().
//   compSendRange    asks the table-compaction task to compact a key range, then waits.
//   compSendTrigger  a wake-up that never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "leveldb/errors/error.h"
#include "leveldb/util/chan.h"
#include "leveldb/util/range.h"

namespace leveldb {

struct dbCore;

// A command to a compaction task.
struct cCmd {
  enum Kind { cIdle, cRange };
  Kind kind = cIdle;
  int level = -1;                  // cRange: the level, -1 for every level
  std::optional<std::string> min;  // cRange: user keys, absent for unbounded
  std::optional<std::string> max;
  std::shared_ptr<util::Chan<Error>> ackC;  // reply queue, or absent

  // Sends err on the reply queue when there is one; a requester that stopped waiting has
  // closed it, and the failed send is ignored.
  void ack(const Error& err) const {
    if (ackC) ackC->Send(err);
  }
};

// Statistics of one compaction in progress.
struct cStatsStaging {
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  bool on = false;
  uint64_t read = 0;
  uint64_t write = 0;

  void startTimer() {
    if (!on) {
      start = std::chrono::steady_clock::now();
      on = true;
    }
  }
  void stopTimer() {
    if (on) {
      duration += std::chrono::steady_clock::now() - start;
      on = false;
    }
  }
};

// Per-level compaction statistics, read by property queries from other threads.
class cStats {
 public:
  void add(const cStatsStaging& st) {
    std::lock_guard<std::mutex> l(mu_);
    duration_ += st.duration;
    read_ += st.read;
    write_ += st.write;
  }
  struct values {
    std::chrono::nanoseconds duration;
    uint64_t read;
    uint64_t write;
  };
  values get() const {
    std::lock_guard<std::mutex> l(mu_);
    return {duration_, read_, write_};
  }

 private:
  mutable std::mutex mu_;
  std::chrono::nanoseconds duration_{0};
  uint64_t read_ = 0;
  uint64_t write_ = 0;
};

// Fields of the core that only the compaction code uses (`dbCore::comp`).
struct dbCompState {};

[[nodiscard]] Error compSendIdle(dbCore& db, util::Chan<cCmd>& q);
[[nodiscard]] Error compSendRange(dbCore& db, util::Chan<cCmd>& q, int level,
                                  std::optional<std::string> min, std::optional<std::string> max);
void compSendTrigger(dbCore& db, util::Chan<cCmd>& q);

// The task bodies.
void mCompaction(dbCore& db);
void tCompaction(dbCore& db);
void compactionError(dbCore& db);

// DB::CompactRange.
[[nodiscard]] Error compactRange(dbCore& db, const util::Range& r);

}  // namespace leveldb
