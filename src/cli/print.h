// The tool's one print rule.
//
// Every line the tool writes is a list of operands joined by exactly one space and ended by one
// line feed. The space goes between every two operands, also where an operand itself begins or
// ends with a space, so
//
//   Println("LevelDB ", path, " doesn't exist");
//
// prints two spaces on each side of `path`. An operand is text, an integer (printed in decimal)
// or an `Error` (printed as its text). Results go to standard output (`Println`); failure
// messages go to standard error (`Eprintln`) so that they never mix with exported data.
#pragma once

#include <concepts>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "leveldb/errors/error.h"

namespace leveldb::cli {

// One operand of a print: a view of text the caller keeps alive for the call, or text made
// from a number or an error.
class Operand {
 public:
  Operand(std::string_view s) : text_(s) {}
  Operand(const char* s) : text_(std::string_view(s)) {}
  Operand(const std::string& s) : text_(std::string_view(s)) {}
  Operand(const Error& err) : text_(err.Text()) {}
  template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) Operand(T n)
      : text_(std::to_string(n)) {}

  std::string_view Text() const {
    if (auto* v = std::get_if<std::string_view>(&text_)) return *v;
    return std::get<std::string>(text_);
  }

 private:
  std::variant<std::string_view, std::string> text_;
};

// Writes the operands joined by single spaces, then a line feed, to `to`.
void WriteLine(std::FILE* to, std::initializer_list<Operand> operands);

// The print rule on standard output: results and the help.
template <class... Ops>
void Println(const Ops&... ops) {
  WriteLine(stdout, {Operand(ops)...});
}

// The print rule on standard error: the messages of a failed command.
template <class... Ops>
void Eprintln(const Ops&... ops) {
  WriteLine(stderr, {Operand(ops)...});
}

}  // namespace leveldb::cli
