#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "cli/console.h"
#include "leveldb/util/format.h"

namespace leveldb::cli {

namespace {

// Bytes with a binary unit and one decimal: "512 B", "3.5 KiB", "112.0 MiB".
std::string bytesText(uint64_t n) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return util::Sprintf("%llu B", static_cast<unsigned long long>(n));
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    u++;
  }
  return util::Sprintf("%.1f %s", v, kUnits[u]);
}

// A duration as M:SS, or H:MM:SS from an hour on.
std::string durationText(double seconds) {
  const auto s = static_cast<unsigned long long>(seconds < 0 ? 0 : std::llround(seconds));
  if (s >= 3600) return util::Sprintf("%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  return util::Sprintf("%llu:%02llu", s / 60, s % 60);
}

}  // namespace

Progress::Progress(std::string what, std::string items, uint64_t totalBytes, std::FILE* to)
    : what_(std::move(what)),
      items_(std::move(items)),
      total_(totalBytes),
      to_(to),
      active_(IsTerminal(to)),
      start_(Clock::now()) {}

Progress::~Progress() { Finish(); }

std::string Progress::Line(const std::string& what, const std::string& items, uint64_t bytes,
                           uint64_t totalBytes, uint64_t itemCount, double elapsedSeconds) {
  std::string line = what + ": ";
  if (totalBytes > 0) {
    const double frac = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(totalBytes));
    line += util::Sprintf("%.1f%% of %s", frac * 100, bytesText(totalBytes).c_str());
  } else {
    line += bytesText(bytes) + " read";
  }
  const double rate = elapsedSeconds > 0 ? static_cast<double>(itemCount) / elapsedSeconds : 0;
  line += util::Sprintf(", %.0f %s/s, %s elapsed", rate, items.c_str(),
                        durationText(elapsedSeconds).c_str());
  // What is left, once there is something to go by: the bytes still to do at the rate so far.
  if (totalBytes > 0 && bytes > 0 && bytes < totalBytes && elapsedSeconds > 0) {
    const double left =
        elapsedSeconds * static_cast<double>(totalBytes - bytes) / static_cast<double>(bytes);
    line += ", " + durationText(left) + " left";
  }
  return line;
}

void Progress::Update(uint64_t bytes, uint64_t items) {
  if (!active_) return;
  const Clock::time_point now = Clock::now();
  if (drawn_ && now - last_ < std::chrono::milliseconds(1000) / kMaxUpdatesPerSecond) return;
  last_ = now;
  drawn_ = true;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::string line = Line(what_, items_, bytes, total_, items, elapsed);
  // A line wider than the terminal would wrap, and the carriage return would then redraw only
  // its last part: it is cut to the width.
  const int width = TerminalWidth(to_);
  if (width > 1 && line.size() >= static_cast<size_t>(width)) line.resize(width - 1);
  // Carriage return, the line, then erase what a longer earlier line left behind it.
  const std::string text = "\r" + line + "\x1b[K";
  std::fwrite(text.data(), 1, text.size(), to_);
  std::fflush(to_);
}

void Progress::Finish() {
  if (!active_) return;
  active_ = false;
  if (!drawn_) return;
  std::fputs("\r\x1b[K", to_);
  std::fflush(to_);
}

}  // namespace leveldb::cli
