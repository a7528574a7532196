// Pieces of the file storage exposed for tests: the info-log line format and the choice of the
// current manifest among "CURRENT" and pending "CURRENT.N" files, both pure functions.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/errors/error.h"

namespace leveldb::storage::internal {

// CURRENT is read up to this many bytes; a longer file is corrupted or incomplete.
inline constexpr size_t kMaxCurrentSize = 4096;

// Appends the decimal digits of i, with leading zeros up to wid digits.
void Itoa(std::string* buf, long i, int wid);

// "=============== Dec 25, 2026 (UTC) ===============\n" for the local time t.
std::string DayHeader(const std::tm& t);

// Replaces buf with "HH:MM:SS.uuuuuu <text>\n" (usec: microseconds within the second).
void FormatLogLine(std::string* buf, const std::tm& t, long usec, std::string_view text);

// What `GetManifest` does, decided from the directory's names and the contents of the
// candidates alone, whatever the listing order.
struct ManifestChoice {
  std::optional<uint64_t> manifest;  // the current manifest's number, absent when none is valid
  std::string rename_from;           // a pending name to rename over CURRENT, or empty
  std::vector<std::string> remove;   // stale pending names to delete
  std::vector<std::string> log;      // info-log lines, in order
  Error err;  // with no manifest: the corruption found, or a read error; none means no CURRENT
};

// read(name) gives up to kMaxCurrentSize + 1 bytes of a candidate, or the error of reading it.
// A read error ends the choice with that error (err set, nothing renamed or removed).
ManifestChoice ChooseManifest(const std::vector<std::string>& names,
                              const std::function<Result<std::string>(const std::string&)>& read);

}  // namespace leveldb::storage::internal
