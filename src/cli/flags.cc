#include "cli/flags.h"

#include <string_view>
#include <utility>

#include "leveldb/util/format.h"

namespace leveldb::cli {

void FlagSet::String(std::string* value, std::string name, std::string usage) {
  if (find(name) != nullptr) util::Fatalf("BUG: flag redefined: %s", name.c_str());
  flags_.push_back(Flag{std::move(name), std::move(usage), value});
}

void FlagSet::Bool(bool* value, std::string name, std::string usage) {
  if (find(name) != nullptr) util::Fatalf("BUG: flag redefined: %s", name.c_str());
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, value});
}

bool FlagSet::Given(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.given;
  }
  return false;
}

void FlagSet::SetUsage(std::function<void(std::FILE*)> usage) { usage_ = std::move(usage); }

void FlagSet::SetVersion(std::function<void()> version) { version_ = std::move(version); }

void FlagSet::SetOutput(std::FILE* out) { out_ = out; }

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::usage(std::FILE* to) {
  if (usage_) {
    usage_(to);
    return;
  }
  std::fputs("Usage:\n", to);
  for (const Flag& f : flags_) {
    std::fprintf(to, "  -%s%s\n    \t%s\n", f.name.c_str(), f.on ? "" : " string", f.usage.c_str());
  }
}

FlagSet::ParseResult FlagSet::fail(std::string msg) {
  error_ = std::move(msg);
  if (out_ != nullptr) {
    std::fwrite(error_.data(), 1, error_.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  // The help after a mistake goes with the error line, so that it never lands in a file that
  // standard output is redirected to.
  usage(out_ != nullptr ? out_ : stderr);
  return ParseResult::kError;
}

FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  error_.clear();
  for (Flag& f : flags_) f.given = false;
  size_t i = 0;
  for (; i < args.size(); i++) {
    std::string_view arg = args[i];
    // "", "-" and anything not starting with "-" is the first argument after the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is not left over
        i++;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(util::Sprintf("bad flag syntax: %s", std::string(arg).c_str()));
    }
    // The name ends at the first "=" after its first character; the rest is the value.
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        usage(stdout);
        return ParseResult::kHelp;
      }
      if (name == "version" && version_) {
        version_();
        return ParseResult::kVersion;
      }
      return fail(util::Sprintf("flag provided but not defined: -%s", std::string(name).c_str()));
    }
    flag->given = true;
    if (flag->on != nullptr) {
      // A switch stands alone: it neither takes "=value" nor the next argument.
      if (hasValue) {
        return fail(util::Sprintf("flag -%s takes no value: %s", std::string(name).c_str(),
                                  std::string(arg).c_str()));
      }
      *flag->on = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return fail(util::Sprintf("flag needs an argument: -%s", std::string(name).c_str()));
      }
      i++;
      value = args[i];
    }
    *flag->value = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult::kOk;
}

}  // namespace leveldb::cli
