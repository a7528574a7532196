// The few calls of the storage besides the file system whose spelling differs between POSIX
// and Windows. Each platform's file (posix_fs.cc or windows_fs.cc, one of them chosen by the
// build) defines them next to its `Fs`.
#pragma once

#include <ctime>
#include <string>

namespace leveldb::storage::platform {

// The C library's message for errno value e (strerror), safe to call from any thread.
std::string ErrnoText(int e);

// The local time of t, safe to call from any thread (localtime_r).
std::tm LocalTime(std::time_t t);

// The abbreviated name of the time zone of a local time from `LocalTime`, or "" when unknown.
std::string ZoneName(const std::tm& t);

}  // namespace leveldb::storage::platform
