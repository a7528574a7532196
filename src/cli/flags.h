// The command-line option parser.
//
// A `FlagSet` holds string options, each written -name or --name on the command line, with its
// value either after "=" in the same argument (-count=/data/db) or as the next argument
// (-count /data/db; the next argument is taken whatever it looks like, also "-x"). Options are
// read from left to right; an option given twice keeps its last value. The options end at "--"
// (which is consumed), at an empty argument, at a lone "-", or at the first argument that does
// not begin with "-"; that argument and all after it are left in `Args()`.
//
// Mistakes are reported as one line on the error output followed by the usage printer, which
// is handed the error output too:
//   "bad flag syntax: %s"                  the whole argument (-=x, ---x)
//   "flag needs an argument: -%s"          a known option as the last argument
//   "flag provided but not defined: -%s"   an unknown name
//   "flag -%s takes no value: %s"          a switch written with "="
// A switch (`Bool`) is written -name or --name alone: it never takes a value and never consumes
// the next argument, so -name=x is the mistake "flag -name takes no value: -name=x".
// The names "h" and "help", when not defined as options, ask for help: the usage printer runs
// on standard output and parsing stops without an error line. Once a version printer is set,
// the name "version" (when not defined as an option) asks for it the same way. The caller
// ends the process with status 0 after asked-for help or version and with `kExitUsage` after
// a mistake.
//
// Typical use:
//
//   std::string path;
//   FlagSet flags;
//   flags.String(&path, "count", "leveldb path");
//   flags.SetUsage([](std::FILE* to) { PrintMyHelp(to); });
//   switch (flags.Parse(args)) { case kError: return kExitUsage; case kHelp: return 0; ... }
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace leveldb::cli {

// The exit status after a parser error or a request for help.
inline constexpr int kExitUsage = 2;

class FlagSet {
 public:
  enum class ParseResult {
    kOk,       // every option was read; the rest is in Args()
    kHelp,     // -h, -help or --help: the usage printer ran on standard output
    kVersion,  // -version or --version: the version printer ran
    kError,    // a mistake: its line went to the error output, then the usage printer ran
  };

  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines the string option `name`. Parsing stores its value in *value, which must outlive
  // the FlagSet's Parse; an option not given leaves *value as it was (its default). `usage`
  // describes the option in the built-in usage printer. Defining a name twice is a bug.
  void String(std::string* value, std::string name, std::string usage);

  // Defines the switch `name`: given, it sets *value to true. Same lifetime rule as String.
  void Bool(bool* value, std::string name, std::string usage);

  // Replaces the built-in usage printer (which lists the options and their usage texts). It
  // is handed the stream to print on: standard output for asked-for help, the error output
  // after a mistake.
  void SetUsage(std::function<void(std::FILE*)> usage);

  // Makes "version" (-version, --version) ask for `version`, as "h" and "help" ask for help.
  void SetVersion(std::function<void()> version);

  // Where error lines go: standard error by default; nullptr drops them.
  void SetOutput(std::FILE* out);

  // Parses the arguments that follow the program name.
  [[nodiscard]] ParseResult Parse(std::span<const std::string> args);

  // The arguments left after the options (valid after Parse).
  const std::vector<std::string>& Args() const { return rest_; }

  // True when the option `name` appeared among the options read by Parse (also with an empty
  // value).
  bool Given(std::string_view name) const;

  // The message of the last kError, without the line feed.
  const std::string& ErrorText() const { return error_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* value;  // a string option's value, or nullptr for a switch
    bool* on = nullptr;  // a switch's value
    bool given = false;  // set by Parse
  };

  Flag* find(std::string_view name);
  ParseResult fail(std::string msg);
  void usage(std::FILE* to);

  std::vector<Flag> flags_;  // in definition order
  std::function<void(std::FILE*)> usage_;
  std::function<void()> version_;
  std::FILE* out_ = stderr;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace leveldb::cli
