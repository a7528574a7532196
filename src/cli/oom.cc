#include "cli/oom.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "cli/commands.h"

namespace leveldb::cli {

namespace {

std::atomic<const char*> messagePrefix{"leveldb:"};
std::terminate_handler previousTerminate = nullptr;

// Prints the failure line and ends the process at once. Nothing here allocates (write(2) of
// fixed text), and _exit runs no exit handlers: unwinding or cleaning up on a thread that
// cannot allocate would only fail again.
[[noreturn]] void failNow(const char* reason) {
  const char* prefix = messagePrefix.load();
  (void)!::write(2, prefix, std::strlen(prefix));
  (void)!::write(2, " ", 1);
  (void)!::write(2, reason, std::strlen(reason));
  (void)!::write(2, "\n", 1);
  ::_exit(kExitFailure);
}

// Runs in place of throwing std::bad_alloc.
[[noreturn]] void outOfMemory() { failNow("out of memory"); }

// An exception that nothing caught. Those that say memory or threads could not be had (a
// thread's stack is memory too) end like a failed allocation; any other keeps the default
// (abort), since it is a bug.
[[noreturn]] void terminated() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      failNow("out of memory");
    } catch (const std::system_error& se) {
      if (se.code() == std::errc::resource_unavailable_try_again ||
          se.code() == std::errc::not_enough_memory) {
        failNow(se.what());
      }
    } catch (...) {
    }
  }
  previousTerminate();
  std::abort();
}

}  // namespace

void HandleOutOfMemory(const char* prefix) {
  messagePrefix.store(prefix);
  std::set_new_handler(outOfMemory);
  std::terminate_handler prev = std::set_terminate(terminated);
  if (prev != terminated) previousTerminate = prev;
}

}  // namespace leveldb::cli
