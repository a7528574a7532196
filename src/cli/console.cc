#include "cli/console.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "leveldb/storage/windows_path.h"
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace leveldb::cli {

#ifdef _WIN32
namespace {

HANDLE handleOf(std::FILE* f) {
  if (f == nullptr) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
}

}  // namespace

void PrepareStdio() {
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  // Messages too: they end in a line feed alone, as on Linux (a console shows them the same).
  (void)_setmode(_fileno(stderr), _O_BINARY);
  // The progress line erases its tail with an escape sequence, which a console follows only
  // with virtual-terminal processing on (consoles that lack it just keep their mode).
  DWORD mode;
  HANDLE h = handleOf(stderr);
  if (::GetConsoleMode(h, &mode)) {
    (void)::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

bool IsTerminal(std::FILE* f) {
  // A console handle has a console mode; a file, a pipe or a redirection to NUL has none.
  DWORD mode;
  HANDLE h = handleOf(f);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

int TerminalWidth(std::FILE* f) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!IsTerminal(f) || !::GetConsoleScreenBufferInfo(handleOf(f), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::vector<std::string> Utf8Args(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(storage::Utf8(argv[i]));
  return args;
}
#else
void PrepareStdio() {}

bool IsTerminal(std::FILE* f) { return f != nullptr && ::isatty(::fileno(f)) == 1; }

int TerminalWidth(std::FILE* f) {
  struct winsize ws;
  if (!IsTerminal(f) || ::ioctl(::fileno(f), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}
#endif

}  // namespace leveldb::cli
