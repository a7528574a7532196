// The modifiers of the commands: the options that shape what a command reads and prints
// rather than choosing it.
//
//   -format=text|escaped|hex   import, export, count, get, put, delete
//   -key=K                     get, put, delete (required)
//   -value=V                   put (required)
//   -prefix=P -start=K -end=K  export, count: keys beginning with P, from K (inclusive), up to
//                              K (exclusive); combined as the intersection
//   -limit=N                   export, count: at most N records, the first in the order printed
//   -reverse -keys             export: descending key order; each key alone (switches)
//   -estimate                  stats: estimate the number of records instead of counting (a
//                              switch)
//   -verbose                   import: the summary also when standard error is no terminal
//
// Keys, values and bounds are read in the chosen format. `-data` is not among them: it keeps its
// old rule (read by import, ignored by every other command).
//
// `ModifierFlags` defines them in the parser and, once a command is chosen, checks them for that
// command and decodes them into a `Modifiers`:
//
//   ModifierFlags mf;
//   mf.Define(flags);
//   ... parse, choose cmd ...
//   Modifiers m;
//   if (!mf.Read(cmd, flags, &m)) return kExitUsage;   // the mistake and the help are printed
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/flags.h"
#include "cli/format.h"
#include "leveldb/util/range.h"

namespace leveldb::cli {

// The decoded modifiers of one command run. Absent ones are std::nullopt (or false).
struct Modifiers {
  Format format = Format::kText;
  std::optional<std::string> key, value;
  std::optional<std::string> prefix, start, end;
  std::optional<uint64_t> limit;
  bool reverse = false;
  bool keys = false;
  bool estimate = false;
  bool verbose = false;

  // The key range that prefix, start and end leave (the whole key space when none is given),
  // or std::nullopt when it holds no key at all (start at or after end).
  std::optional<util::Range> KeyRange() const;
};

class ModifierFlags {
 public:
  // Defines the modifier options in `flags`; this object must outlive its Parse.
  void Define(FlagSet& flags);

  // Checks the modifiers that `flags` saw against the command `cmd` ("export", "get", ...) and
  // decodes them into *m. On a mistake prints one line naming the option and the problem on
  // standard error, then the help there too, as the parser does, and returns false.
  [[nodiscard]] bool Read(std::string_view cmd, const FlagSet& flags, Modifiers* m) const;

  // As Read, but gives the mistake in *problem instead of printing anything.
  [[nodiscard]] bool Check(std::string_view cmd, const FlagSet& flags, Modifiers* m,
                           std::string* problem) const;

 private:
  std::string format_, key_, value_, prefix_, start_, end_, limit_;
  bool reverse_ = false, keys_ = false, estimate_ = false, verbose_ = false;
};

}  // namespace leveldb::cli
