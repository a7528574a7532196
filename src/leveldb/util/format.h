// Text helpers: printf-style formatting, quoting of byte strings, and the fatal stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace leveldb::util {

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The quoted form of a byte string: double quotes around it, printable UTF-8 kept, `\"`, `\\`,
// `\n`, `\t`, `\r` escaped, every other byte as `\x` with two hex digits.
std::string Quote(std::string_view s);

// A duration in the info log's short notation: "0s", "42ns", "250µs", "1.5ms", "2.25s",
// "1m30s", "1h0m0.5s", with a leading "-" when negative. Trailing zeros of the fraction are
// dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

// Byte counts for log lines, in binary units. `shortenb`: n is divided by 1024 while it is
// greater than 1024, at most three times, giving "%d%sB" with "", "Ki", "Mi" or "Gi"
// (1024 -> "1024B", 1025 -> "1KiB", 2097152 -> "2MiB"). `sshortenb`: "~" for 0, else the sign
// and shortenb of the magnitude (-3072 -> "-3KiB"). `sint`: "~" for 0, else the signed number
// with its sign (5 -> "+5").
std::string shortenb(int64_t n);
std::string sshortenb(int64_t n);
std::string sint(int64_t n);

// Stops the process after printing the message: for broken invariants only, never for input.
[[noreturn]] void Fatal(std::string_view msg);
[[noreturn]] void Fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace leveldb::util
