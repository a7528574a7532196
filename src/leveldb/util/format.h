// Text helpers: printf-style formatting, quoting of byte strings, and the fatal stop.
#pragma once

#include <string>
#include <string_view>

namespace leveldb::util {

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The quoted form of a byte string: double quotes around it, printable UTF-8 kept, `\"`, `\\`,
// `\n`, `\t`, `\r` escaped, every other byte as `\x` with two hex digits.
std::string Quote(std::string_view s);

// Stops the process after printing the message: for broken invariants only, never for input.
[[noreturn]] void Fatal(std::string_view msg);
[[noreturn]] void Fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace leveldb::util
