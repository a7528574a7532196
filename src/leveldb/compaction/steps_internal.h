// What the compaction files share: the exit signal that abandons a step, the transaction that
// retries a step with backoff (transact.cc), the pause helpers of the table-compaction task,
// and the entry of one table compaction (build.cc). Internal to compaction/.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/compaction/pick_internal.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/errors/error.h"
#include "leveldb/util/chan.h"
#include "leveldb/util/format.h"

namespace leveldb {

// The exit signal. Thrown only by compactionExitTransact and caught only at the top of the two
// compaction tasks; everything on the way out is released by destructors. `err` is the error
// that ended the task (a corruption, or the persistent error met), none when the database is
// closing; the task answers the commands it holds with it, or with ErrClosed.
struct compactionExit {
  Error err;
};

[[noreturn]] inline void compactionExitTransact(Error err = Error()) { throw compactionExit{err}; }

inline unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

inline std::string q(std::string_view s) { return util::Quote(s); }

// Counts the units of progress of one attempt.
struct compactionTransactCounter {
  int n = 0;
  void incr() { n++; }
};

class compactionTransactInterface {
 public:
  virtual ~compactionTransactInterface() = default;
  [[nodiscard]] virtual Error run(compactionTransactCounter& cnt) = 0;
  [[nodiscard]] virtual Error revert() = 0;
};

class compactionTransactFunc final : public compactionTransactInterface {
 public:
  compactionTransactFunc(std::function<Error(compactionTransactCounter&)> run,
                         std::function<Error()> revert)
      : run_(std::move(run)), revert_(std::move(revert)) {}
  Error run(compactionTransactCounter& cnt) override { return run_(cnt); }
  Error revert() override { return revert_ ? revert_() : Error(); }

 private:
  std::function<Error(compactionTransactCounter&)> run_;
  std::function<Error()> revert_;
};

// Closes a reply queue when the scope ends.
struct chanCloser {
  std::shared_ptr<util::Chan<util::Token>> c;
  ~chanCloser() {
    if (c) c->Close();
  }
};

// Drops one reference on a memory table when the scope ends.
struct memRef {
  memDB* m;
  ~memRef() {
    if (m) m->decref();
  }
};

}  // namespace leveldb
