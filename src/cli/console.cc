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
#include <unistd.h>
#endif

namespace leveldb::cli {

#ifdef _WIN32
void PrepareStdio() {
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  // Messages too: they end in a line feed alone, as on Linux (a console shows them the same).
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

bool StderrIsTerminal() {
  // A console handle has a console mode; a file, a pipe or a redirection to NUL has none.
  DWORD mode;
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

std::vector<std::string> Utf8Args(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(storage::Utf8(argv[i]));
  return args;
}
#else
void PrepareStdio() {}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
#endif

}  // namespace leveldb::cli
