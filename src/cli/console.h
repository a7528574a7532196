// The console around the programs: their arguments, the modes of the standard streams, and
// whether a stream is a terminal and how wide it is. On POSIX the system gives all of this as it is; on
// Windows the arguments come as UTF-16 and the streams translate line ends unless told not to.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace leveldb::cli {

// Puts standard input, output and error in binary mode, so that export writes its bytes
// unchanged and input is read unchanged (no line-feed translation, no end at a Ctrl-Z byte),
// and messages end as on Linux. Call once at the start of main, before any I/O. Nothing to do
// on POSIX.
void PrepareStdio();

// True when the stream is a terminal: on Windows a console.
bool IsTerminal(std::FILE* f);

// The width of the terminal the stream writes to, in columns; 0 when unknown or not a terminal.
int TerminalWidth(std::FILE* f);

#ifdef _WIN32
// The arguments after the program name, from wmain's UTF-16 argv, as UTF-8.
std::vector<std::string> Utf8Args(int argc, wchar_t** argv);
#endif

}  // namespace leveldb::cli
