// What the tool does when memory runs out: it prints the running command's failure message
// with "out of memory" on standard error and ends with status 1, from whichever thread (the
// caller's or a background task of the engine) failed to allocate. Without it an allocation
// failure throws std::bad_alloc, which no code of the tool catches, and the process aborts.
// A thread that cannot be started for want of memory (std::system_error with EAGAIN or
// ENOMEM, left uncaught) ends the same way, with the system's reason.
//
// The database is left as after a crash at that moment: what was synced is kept, and the next
// open replays the journal.
#pragma once

namespace leveldb::cli {

// Installs the handlers (std::set_new_handler, std::set_terminate) with the message that begins its
// line, for example "Import data error due to". `prefix` must live for the rest of the process.
void HandleOutOfMemory(const char* prefix);

}  // namespace leveldb::cli
