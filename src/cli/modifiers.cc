/*
 * Turns the modifier options of the command line into a decoded Modifiers for the chosen command,
 * or into one line of text saying what is wrong. Define ties the options to the members of
 * ModifierFlags, parsing fills those members, and Check then tests and decodes them, so the calls
 * must come in that order. Read wraps Check and adds the printing. KeyRange works afterwards, on
 * the decoded bounds alone.
 */
#include "cli/modifiers.h"

#include <array>
#include <cstdio>

#include "cli/help.h"
#include "leveldb/util/format.h"

namespace leveldb::cli {

namespace {

// The modifiers in the order they are checked, each with the commands that take it.
struct Applies {
  std::string_view name;
  std::array<std::string_view, 6> cmds;  // unused places are empty
};
constexpr std::array<Applies, 11> kApplies = {{
    {"format", {"import", "export", "count", "get", "put", "delete"}},
    {"key", {"get", "put", "delete"}},
    {"value", {"put"}},
    {"prefix", {"export", "count"}},
    {"start", {"export", "count"}},
    {"end", {"export", "count"}},
    {"limit", {"export", "count"}},
    {"reverse", {"export"}},
    {"keys", {"export"}},
    {"estimate", {"stats"}},
    {"verbose", {"import"}},
}};

bool applies(const Applies& a, std::string_view cmd) {
  for (std::string_view c : a.cmds) {
    // Without the empty test an empty cmd would match the unused places.
    if (!c.empty() && c == cmd) return true;
  }
  return false;
}

std::string invalid(std::string_view name, const std::string& given, std::string_view why) {
  std::string shown = "\"";
  AppendEncoded(Format::kEscaped, given, &shown);
  shown += "\"";
  return util::Sprintf("invalid value %s for flag -%s: %s", shown.c_str(),
                       std::string(name).c_str(), std::string(why).c_str());
}

// A decimal integer of digits only, within 64 bits.
std::optional<uint64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps: for a next digit of 5 the bound is
    // 1844674407370955161, which lets UINT64_MAX itself through, while for 6 it is
    // 1844674407370955160 and the same n is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::optional<util::Range> Modifiers::KeyRange() const {
  util::Range r;
  // With prefix "b" the range begins as "b" up to "c"; a start of "a" then changes nothing, while
  // an end of "bm" lowers the limit to "bm".
  if (prefix) r = util::BytesPrefix(*prefix);
  // The intersection: the later of the two starts and the earlier of the two limits.
  if (start && (!r.Start || *start > *r.Start)) r.Start = *start;
  if (end && (!r.Limit || *end < *r.Limit)) r.Limit = *end;
  // Equal bounds hold no key either, as the limit is exclusive: prefix "b" with start "c" leaves
  // "c" up to "c".
  if (r.Start && r.Limit && *r.Start >= *r.Limit) return std::nullopt;
  return r;
}

void ModifierFlags::Define(FlagSet& flags) {
  flags.String(&format_, "format", "text, escaped or hex");
  flags.String(&key_, "key", "key of get, put and delete");
  flags.String(&value_, "value", "value of put");
  flags.String(&prefix_, "prefix", "keys beginning with this");
  flags.String(&start_, "start", "first key (inclusive)");
  flags.String(&end_, "end", "end key (exclusive)");
  flags.String(&limit_, "limit", "at most this many records");
  flags.Bool(&reverse_, "reverse", "descending key order");
  flags.Bool(&keys_, "keys", "keys only");
  flags.Bool(&estimate_, "estimate", "estimate the record count");
  flags.Bool(&verbose_, "verbose", "summary of import");
}

bool ModifierFlags::Check(std::string_view cmd, const FlagSet& flags, Modifiers* m,
                          std::string* problem) const {
  // Runs before *m is reset, so a modifier that the command does not take leaves *m as it was; a
  // later mistake can leave it partly filled.
  for (const Applies& a : kApplies) {
    if (flags.Given(a.name) && !applies(a, cmd)) {
      *problem = util::Sprintf("flag -%s does not apply to -%s", std::string(a.name).c_str(),
                               std::string(cmd).c_str());
      return false;
    }
  }
  *m = Modifiers{};
  // Decoded first, since each Decode below reads m->format; without the option it stays kText.
  if (flags.Given("format")) {
    std::optional<Format> f = ParseFormat(format_);
    if (!f) {
      *problem = invalid("format", format_, "not text, escaped or hex");
      return false;
    }
    m->format = *f;
  }
  const bool needsKey = cmd == "get" || cmd == "put" || cmd == "delete";
  if (needsKey && !flags.Given("key")) {
    *problem = util::Sprintf("flag -key is needed by -%s", std::string(cmd).c_str());
    return false;
  }
  if (cmd == "put" && !flags.Given("value")) {
    *problem = "flag -value is needed by -put";
    return false;
  }
  // The byte strings, each read in the chosen format.
  struct Field {
    std::string_view name;
    const std::string* given;
    std::optional<std::string>* into;
  };
  for (const Field& f : {Field{"key", &key_, &m->key}, Field{"value", &value_, &m->value},
                         Field{"prefix", &prefix_, &m->prefix}, Field{"start", &start_, &m->start},
                         Field{"end", &end_, &m->end}}) {
    // An absent option stays std::nullopt, which keeps it distinct from one that decodes to an
    // empty string.
    if (!flags.Given(f.name)) continue;
    std::string bytes, why;
    if (!Decode(m->format, *f.given, &bytes, &why)) {
      *problem = invalid(f.name, *f.given, why);
      return false;
    }
    *f.into = std::move(bytes);
  }
  if (flags.Given("limit")) {
    m->limit = parseCount(limit_);
    // Tests for presence, not for zero: a limit of 0 is accepted.
    if (!m->limit) {
      *problem = invalid("limit", limit_, "not a decimal integer >= 0");
      return false;
    }
  }
  // No Given test is needed, as a switch that was not given still holds false from its
  // initializer.
  m->reverse = reverse_;
  m->keys = keys_;
  m->estimate = estimate_;
  m->verbose = verbose_;
  return true;
}

bool ModifierFlags::Read(std::string_view cmd, const FlagSet& flags, Modifiers* m) const {
  std::string problem;
  if (Check(cmd, flags, m, &problem)) return true;
  std::fwrite(problem.data(), 1, problem.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  Help({}, stderr);
  return false;
}

}  // namespace leveldb::cli
