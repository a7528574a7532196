// File names, the info-log line format and the choice of the current manifest.
#include <algorithm>
#include <set>

#include "leveldb/storage/platform.h"
#include "leveldb/storage/storage.h"
#include "leveldb/storage/storage_internal.h"
#include "leveldb/util/format.h"

namespace leveldb::storage {

namespace {

// Turns directory names into typed numbers and back into text, renders info-log lines, and decides
// which manifest a database should use. The strict number parser underlies both name recognition
// and the check on pending pointer names. The manifest choice first sorts the whole listing into
// manifests and pointer candidates, then reads the candidates in name order and keeps the best. It
// touches no file except through the read callback; renames and removals are only returned for the
// caller to carry out.
constexpr uint64_t kMaxFileNum = (uint64_t{1} << 63) - 1;

// Parses s as a canonical decimal number of at least `min_width` digits: ASCII digits only,
// leading zeros only as padding up to min_width, value below 2^63.
std::optional<uint64_t> parseNum(std::string_view s, size_t min_width) {
  if (s.size() < std::max<size_t>(min_width, 1)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying so that v never overflows. With v = 922337203685477580, a next
    // digit of 7 still fits (2^63 - 1), while 8 lowers the bound to 922337203685477579 and is
    // refused.
    if (v > (kMaxFileNum - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // More digits than the padding needs may not start with a zero ("0000005" is not canonical).
  if (s.size() > min_width && s[0] == '0') return std::nullopt;
  return v;
}

}  // namespace

std::string FileTypeString(FileType t) {
  switch (t) {
    case FileType::kManifest:
      return "manifest";
    case FileType::kJournal:
      return "journal";
    case FileType::kTable:
      return "table";
    case FileType::kTemp:
      return "temp";
  }
  return util::Sprintf("<unknown:%d>", static_cast<int>(t));
}

std::optional<FileInfo> ParseFileName(std::string_view name) {
  constexpr std::string_view kManifestPrefix = "MANIFEST-";
  if (name.substr(0, kManifestPrefix.size()) == kManifestPrefix) {
    auto n = parseNum(name.substr(kManifestPrefix.size()), 6);
    if (!n) return std::nullopt;
    return FileInfo{FileType::kManifest, *n};
  }
  // Splitting at the first dot leaves "log.bak" as the extension of "000005.log.bak", which
  // matches nothing below.
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto n = parseNum(name.substr(0, dot), 6);
  if (!n) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  FileType t;
  if (ext == "log") {
    t = FileType::kJournal;
  } else if (ext == "ldb" || ext == "sst") {
    t = FileType::kTable;
  } else if (ext == "tmp") {
    t = FileType::kTemp;
  } else {
    return std::nullopt;
  }
  return FileInfo{t, *n};
}

std::string OldTableName(uint64_t num) {
  return util::Sprintf("%06llu.sst", static_cast<unsigned long long>(num));
}

namespace internal {

// Digits are produced lowest first into tmp and then copied out backwards: 42 with wid 6 is stored
// as "240000" and appended as "000042". Negative values count as 0.
void Itoa(std::string* buf, long i, int wid) {
  char tmp[24];
  int n = 0;
  unsigned long u = i < 0 ? 0 : static_cast<unsigned long>(i);
  while (u != 0 || n < wid) {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
    // Bounds the write to tmp; only a wid above 24 can get this far, as a 64-bit value has at most
    // 20 digits.
    if (n == static_cast<int>(sizeof tmp)) break;
  }
  // Zero with wid 0 never enters the loop above, yet must still print one digit.
  if (n == 0) tmp[n++] = '0';
  while (n > 0) buf->push_back(tmp[--n]);
}

std::string DayHeader(const std::tm& t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string s = "=============== ";
  // The double modulo keeps the index within 0 to 11 even for a negative month: -1 gives 11,
  // "Dec".
  s += kMonths[(t.tm_mon % 12 + 12) % 12];
  s += ' ';
  Itoa(&s, t.tm_mday, 0);
  s += ", ";
  Itoa(&s, t.tm_year + 1900, 4);
  s += " (";
  s += platform::ZoneName(t);
  s += ") ===============\n";
  return s;
}

void FormatLogLine(std::string* buf, const std::tm& t, long usec, std::string_view text) {
  buf->clear();
  Itoa(buf, t.tm_hour, 2);
  buf->push_back(':');
  Itoa(buf, t.tm_min, 2);
  buf->push_back(':');
  Itoa(buf, t.tm_sec, 2);
  buf->push_back('.');
  Itoa(buf, usec, 6);
  buf->push_back(' ');
  buf->append(text);
  buf->push_back('\n');
}

ManifestChoice ChooseManifest(const std::vector<std::string>& names,
                              const std::function<Result<std::string>(const std::string&)>& read) {
  ManifestChoice c;
  std::set<uint64_t> manifests;
  struct Cand {
    std::string name;
    bool pending;
  };
  std::vector<Cand> cands;
  for (const std::string& name : names) {
    if (auto fi = ParseFileName(name); fi && fi->type == FileType::kManifest) {
      manifests.insert(fi->num);
    }
    if (name.compare(0, 7, "CURRENT") != 0) continue;
    if (name.size() == 7) {
      cands.push_back({name, false});
      continue;
    }
    // The name is longer than 7 here, so name[7] exists; a size of 8 would be "CURRENT." with no
    // number.
    if (name[7] != '.' || name.size() < 9) {
      c.log.push_back(util::Sprintf("skipping %s: invalid file name", name.c_str()));
      continue;
    }
    std::string rest = name.substr(8);
    // Only the form matters, the value is dropped: the manifest number comes from the file's
    // content. Width 1 admits "CURRENT.8" but not "CURRENT.08".
    if (!parseNum(rest, 1)) {
      c.log.push_back(util::Sprintf("skipping %s: invalid file num: parsing %s: invalid syntax",
                                    name.c_str(), util::Quote(rest).c_str()));
      continue;
    }
    cands.push_back({name, true});
  }
  // Decide in name order so that the outcome (and the log) does not depend on the listing.
  std::sort(cands.begin(), cands.end(),
            [](const Cand& a, const Cand& b) { return a.name < b.name; });

  std::optional<Cand> best;
  uint64_t best_num = 0;
  Error corrupt;
  auto obsolete = [&](const Cand& k) {
    c.log.push_back(util::Sprintf("skipping %s: obsolete", k.name.c_str()));
    // Plain CURRENT is never listed for removal; a winning pending file is renamed over it
    // instead.
    if (k.pending) c.remove.push_back(k.name);
  };
  for (const Cand& k : cands) {
    auto [content, err] = read(k.name);
    if (err) {
      ManifestChoice failed;
      // Only the log is carried over, so removals gathered from earlier candidates are dropped.
      failed.log = std::move(c.log);
      failed.err = err;
      return failed;
    }
    std::optional<FileInfo> fi;
    if (!content.empty() && content.size() <= kMaxCurrentSize && content.back() == '\n') {
      fi = ParseFileName(std::string_view(content).substr(0, content.size() - 1));
      if (fi && fi->type != FileType::kManifest) fi.reset();
    }
    if (!fi) {
      c.log.push_back(util::Sprintf("skipping %s: corrupted or incomplete", k.name.c_str()));
      if (k.pending) c.remove.push_back(k.name);
      // Damage to plain CURRENT takes precedence in the reported error; otherwise the first
      // damaged pending file is kept.
      if (!k.pending || !corrupt) {
        corrupt = errors::NewErrCorrupted(
            std::nullopt, errors::New(util::Sprintf(
                              "leveldb/storage: corrupted or incomplete %s file", k.name.c_str())));
      }
      continue;
    }
    // A pending pointer whose manifest is gone was left by a switch that failed.
    if (k.pending && !manifests.count(fi->num)) {
      obsolete(k);
      continue;
    }
    // Plain CURRENT sorts before its pending names, so on equal numbers it stays. With CURRENT
    // naming 2, CURRENT.1 naming 1 and CURRENT.3 naming 3, the second is obsolete and the third
    // wins.
    bool better =
        !best || fi->num > best_num || (fi->num == best_num && best->pending && !k.pending);
    if (!better) {
      obsolete(k);
      continue;
    }
    if (best) obsolete(*best);
    best = k;
    best_num = fi->num;
  }
  if (!best) {
    // Still empty when no candidate was damaged, which tells the caller that no pointer exists;
    // c.remove may hold names even so.
    c.err = corrupt;
    return c;
  }
  c.manifest = best_num;
  if (best->pending) c.rename_from = best->name;
  return c;
}

}  // namespace internal
}  // namespace leveldb::storage
