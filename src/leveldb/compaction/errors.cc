// The compaction-error task: keeps the latest compaction error and offers it (its state
// diagram is in the protocol header).
#include "leveldb/errors/errors.h"

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/compaction/pick_internal.h"
#include "leveldb/compaction/steps_internal.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/table_ops_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

void compactor::compactionError() {
  enum { noError, transient, persistent } state = noError;
  Error e;
  bool hasLock = false;
  auto classify = [&](const Error& ne) {
    if (!ne) {
      state = noError;
      e = Error();
    } else if (errors::IsCorrupted(ne)) {
      state = persistent;
      e = ne;
    } else {
      state = transient;
      e = ne;
    }
  };
  for (;;) {
    bool closing = false;
    // A known error is offered to whoever asks; a persistent one is final: writers are refused
    // from now on, the write lock is taken for good, and no later report replaces it. A case
    // whose queue is absent is not waited on. This select is the state machine that offers the
    // errors the waitOr calls watch, so it is not one of them.
    const bool failing = state != noError;
    const bool isFinal = state == persistent;
    util::Select()
        .Send(failing ? &compErrC_ : nullptr, e, [](bool) {})
        .Send(isFinal ? &compPerErrC_ : nullptr, e, [](bool) {})
        .Send(isFinal && !hasLock ? &db_.writes().lock().queue() : nullptr, util::Token{},
              [&](bool ok) {
                if (ok) hasLock = true;
              })
        .Recv(isFinal ? nullptr : &compErrSetC_,
              [&](std::optional<Error> ne) {
                if (ne) classify(*ne);
              })
        .Recv(db_.closing(), [&] { closing = true; })
        .Wait();
    if (closing) {
      // Give the write lock back, so that Close can take it.
      if (hasLock) (void)db_.writes().lock().queue().TryRecv();
      return;
    }
  }
}

}  // namespace leveldb
