// A progress line for long commands, on standard error and only when it is a terminal.
//
// The line tells how far the work is: the bytes done (as a percentage of the total, with an
// estimate of the time left, when the total is known), the items per second and the elapsed
// time, cut to the terminal's width, for example
//
//   import: 41.7% of 268.6 MiB, 152300 records/s, 0:12 elapsed, 0:17 left
//   import: 112.0 MiB read, 152300 records/s, 0:12 elapsed          (size unknown: a pipe)
//
// It is redrawn in place (carriage return, then the line, then erase to its end) at most ten
// times a second, however often `Update` is called, and cleared by `Finish` (or the
// destructor) so that the next message starts on a clean line. When the stream is not a
// terminal nothing at all is written: a redirected standard error stays free of it.
//
//   Progress p("import", "records", fileSize);   // fileSize 0 when unknown
//   while (...) { work(); p.Update(bytesDone, itemsDone); }
//   p.Finish();                                  // before printing the result or an error
//
// Not safe for concurrent use: one thread reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace leveldb::cli {

class Progress {
 public:
  // At most this many redraws a second.
  static constexpr int kMaxUpdatesPerSecond = 10;

  // `what` names the work ("import", "verify"), `items` what is counted ("records", "tables");
  // `totalBytes` is the size of the whole work, 0 when unknown. Draws on `to` only when it is a
  // terminal.
  Progress(std::string what, std::string items, uint64_t totalBytes = 0, std::FILE* to = stderr);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // True when the stream is a terminal, so that the line is drawn.
  bool Active() const { return active_; }

  // The work done so far. Redraws the line when the last redraw is at least a tenth of a second
  // old (the first call draws at once); otherwise costs a clock read.
  void Update(uint64_t bytes, uint64_t items);

  // Clears the line, if one was drawn; later updates draw nothing. Idempotent.
  void Finish();

  // The text of the line for the given state, without the carriage return (for tests).
  static std::string Line(const std::string& what, const std::string& items, uint64_t bytes,
                          uint64_t totalBytes, uint64_t itemCount, double elapsedSeconds);

 private:
  using Clock = std::chrono::steady_clock;

  const std::string what_, items_;
  const uint64_t total_;
  std::FILE* const to_;
  bool active_;
  bool drawn_ = false;
  const Clock::time_point start_;
  Clock::time_point last_;
};

}  // namespace leveldb::cli
