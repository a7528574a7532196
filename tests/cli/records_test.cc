// End-to-end tests of the formats, the one-record commands and the ranges: dumps in escaped and
// hex that load back any bytes, malformed lines, range walks against a sorted model, get, put
// and delete on keys in every place a record can live, and the data file on standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "leveldb/db.h"
#include "leveldb/opt/options.h"
#include "leveldb/util/range.h"
#include "testutil/temp_dir.h"

namespace leveldb::clitest {
namespace {

namespace fs = std::filesystem;

using KV = std::map<std::string, std::string>;

// Hex of the bytes, written here independently of the tool's own encoder.
std::string hexOf(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

class RecordsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.Join(name); }
  Outcome run(const std::vector<std::string>& args, const RunOptions& o = {}) {
    return clitest::Run(args, dir_.path(), o);
  }
  // Runs a command that must succeed silently on standard error; returns its standard output.
  std::string ok(const std::vector<std::string>& args, const RunOptions& o = {}) {
    Outcome r = run(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  // Exports db in the format and imports the dump into the new database db2.
  void copyThroughDump(const std::string& db, const std::string& db2, const std::string& format) {
    const std::string dump = ok({"-export=" + db, "-format=" + format});
    WriteAll(db2 + ".dump", dump);
    ok({"-create=" + db2});
    ok({"-import=" + db2, "-data=" + db2 + ".dump", "-format=" + format});
  }

  testutil::TempDir dir_;
};

// A dump that loses, alters or reorders any byte, or cannot carry an empty key or value, white
// space at the ends, a TAB or line feed inside, or bytes that are not UTF-8, fails its row: each
// set of records goes out in escaped and in hex and back into an empty database.
TEST_F(RecordsTest, DumpsLoadBackAnyBytes) {
  std::string all;
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  KV everyByte;
  for (int b = 0; b < 256; b++) everyByte[std::string(1, static_cast<char>(b)) + "k"] = all;
  everyByte[all] = std::string(1, static_cast<char>(0xff));
  std::mt19937 rng(3);
  KV random;
  for (int i = 0; i < 300; i++) {
    std::string k(rng() % 20, '\0'), v(rng() % 60, '\0');
    for (char& c : k) c = static_cast<char>(rng());
    for (char& c : v) c = static_cast<char>(rng());
    random[k] = v;
  }
  std::string longKey(20000, '\0');
  for (char& c : longKey) c = static_cast<char>(rng());

  struct Case {
    std::string name;
    KV records;
  };
  const std::vector<Case> cases = {
      {"every byte value in keys and values", everyByte},
      {"empty key, empty value, both empty", {{"", "v"}, {"k", ""}}},
      {"only the empty key with an empty value", {{"", ""}}},
      {"white space at both ends", {{" k \t", "\n v \r"}, {"\u00a0k\u3000", " \u2028"}}},
      {"TAB and line feed inside", {{"a\tb\nc", "x\ny\tz\r\n"}, {"\r", "\r\r\n\n"}}},
      {"invalid UTF-8",
       {{"\xc0\x80", "\xed\xa0\x80"}, {"\xf4\x90\x80\x80", "\x80"}, {"\xe2\x82", "\xff\xfe"}}},
      {"escape-like text", {{"\\x41", "\\"}, {"\\n", "\\t\\\\"}}},
      {"valid UTF-8 text", {{"\u00e9t\u00e9", "\U0001F600 \u3042"}}},
      {"a long key", {{longKey, "v"}}},
      {"random binary records", random},
  };
  int i = 0;
  for (const std::string format : {"escaped", "hex"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(format + ": " + c.name);
      const std::string db = path("db" + std::to_string(i)), db2 = path("copy" + std::to_string(i));
      i++;
      FillDb(db, c.records);
      copyThroughDump(db, db2, format);
      EXPECT_EQ(Contents(db2), c.records);
    }
  }
}

// The shared fixtures (browser stores with binary keys and values holding line feeds) load back
// the same from their escaped and hex dumps; in escaped each record is one line.
TEST_F(RecordsTest, FixtureDumpsLoadBack) {
  struct Fixture {
    std::string name;
    size_t live;
  };
  int found = 0;
  for (const Fixture& f :
       {Fixture{"chromium-extension-state", 4}, Fixture{"chromium-local-storage", 51}}) {
    const std::string db = path(f.name);
    if (!copyFixture(f.name, db)) continue;
    found++;
    const KV want = Contents(db);
    EXPECT_EQ(want.size(), f.live);
    for (const std::string format : {"escaped", "hex"}) {
      SCOPED_TRACE(f.name + " in " + format);
      const std::string copy = db + "-" + format;
      copyThroughDump(db, copy, format);
      EXPECT_EQ(Contents(copy), want);
      const std::string dump = ok({"-export=" + db, "-format=" + format});
      EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), static_cast<long>(f.live));
    }
  }
  if (found == 0) GTEST_SKIP() << "shared fixtures not found (set LEVELDB_FIXTURES)";
}

// A malformed escaped or hex line ends the import with its line number and problem, status 1,
// and the records before it stay stored (none after it): a reader that skips bad lines as the
// text format does, stores a half-decoded record or drops the records before the error fails.
TEST_F(RecordsTest, MalformedLines) {
  struct Case {
    std::string format, line, problem;
  };
  const std::vector<Case> cases = {
      {"escaped", "k\\q\tv", "key: bad escape \"\\\\q\""},
      {"escaped", "k\tv\\", "value: a lone \"\\\" at the end"},
      {"escaped", "k\\x4\tv", "key: \"\\x\" without two hex digits: \"\\\\x4\""},
      {"escaped", "k\t\\xg1", "value: \"\\x\" without two hex digits: \"\\\\xg1\""},
      {"escaped", "no tab", "no TAB between key and value"},
      {"escaped", "", "an empty line"},
      {"escaped", "a\tb\tc", "more than one TAB"},
      {"hex", "6\t76", "key: odd number of hex digits (1)"},
      {"hex", "6b\t7g", "value: not a hex digit at 1: \"g\""},
      {"hex", "0x6b\t76", "key: not a hex digit at 1: \"x\""},
      {"hex", "6b 76", "no TAB between key and value"},
      {"hex", "", "an empty line"},
      {"hex", "6b\t76\t", "more than one TAB"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + ": " + c.line);
    const std::string db = path("db" + std::to_string(i++));
    const bool hex = c.format == "hex";
    const std::string good = hex ? "6b31\t7631\n6b32\t7632\r\n" : "k1\tv1\nk2\tv2\r\n";
    const std::string after = hex ? "6b33\t7633\n" : "k3\tv3\n";
    WriteAll(db + ".data", good + c.line + "\n" + after);
    ok({"-create=" + db});
    Outcome o = run({"-import=" + db, "-data=" + db + ".data", "-format=" + c.format});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Import data error due to line 3: " + c.problem + "\n");
    EXPECT_EQ(Contents(db), (KV{{"k1", "v1"}, {"k2", "v2"}}));
  }
}

// Lines that do decode: either case of hex digits, CR LF and a last line without line feed,
// empty fields, and raw bytes (a lone carriage return, bytes that are not UTF-8, blanks at the
// ends) standing for themselves. A reader that trims, or drops a carriage return inside, fails.
TEST_F(RecordsTest, LinesThatDecode) {
  struct Case {
    std::string format, data;
    KV want;
  };
  const std::vector<Case> cases = {
      {"hex", "4B\t5a5A\r\n6b\t\n\t00", {{"K", "ZZ"}, {"k", ""}, {"", std::string(1, '\0')}}},
      {"escaped", " k \t v \r\n\t\nk\rx\t\xff\\x4A", {{" k ", " v "}, {"", ""}, {"k\rx", "\xffJ"}}},
      {"escaped", "a\tb\r", {{"a", "b"}}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + ": " + c.data);
    const std::string db = path("db" + std::to_string(i++));
    WriteAll(db + ".data", c.data);
    ok({"-create=" + db});
    ok({"-import=" + db, "-data=" + db + ".data", "-format=" + c.format});
    EXPECT_EQ(Contents(db), c.want);
  }
}

// Standard input as the data file: "-data=-" reads it (in any format), and a file named "-" is
// still reached as "./-". An import that looks for a file named "-" fails.
TEST_F(RecordsTest, DataFromStandardInput) {
  const std::string db = path("db");
  ok({"-create=" + db});
  WriteAll(path("in.hex"), "6b\t76\n");
  RunOptions in;
  in.stdinFrom = path("in.hex");
  ok({"-import=" + db, "-data=-", "-format=hex"}, in);
  EXPECT_EQ(Contents(db), (KV{{"k", "v"}}));

  WriteAll(path("-"), "dash\tfile\n");
  RunOptions cwd;
  cwd.cwd = dir_.path();
  ok({"-import=" + db, "-data=./-"}, cwd);
  EXPECT_EQ(Contents(db), (KV{{"dash", "file"}, {"k", "v"}}));
}

// Ranges against a sorted model: a walk that scans past its end, loses a key of 0xFF bytes at a
// prefix's edge, mixes up inclusive and exclusive bounds, or applies the limit before reversing
// fails its row. Export (also reversed and keys only) and count must agree with the model.
TEST_F(RecordsTest, RangesMatchTheModel) {
  KV model;
  const std::vector<std::string> keys = {"",
                                         "a",
                                         "ab",
                                         "abc",
                                         "abd",
                                         "b",
                                         "b\xff",
                                         "b\xff\xff",
                                         std::string("b\xff\xff\x00", 4),
                                         "c",
                                         "\xff",
                                         "\xff\xff",
                                         "\xff\xff\x01",
                                         "\xff\xff\xff"};
  for (size_t i = 0; i < keys.size(); i++) model[keys[i]] = "v" + std::to_string(i);
  const std::string db = path("db");
  FillDb(db, model);
  {
    // Deleted keys inside the ranges must not show.
    auto [d, err] = OpenFile(db, nullptr);
    ASSERT_FALSE(err) << err.Text();
    for (const char* k : {"abd", "b\xff\xff"}) {
      ASSERT_FALSE(d->Delete(k));
      model.erase(k);
    }
    ASSERT_FALSE(d->Close());
  }

  struct Case {
    std::string name;
    std::optional<std::string> prefix = std::nullopt;  // raw bytes
    std::optional<std::string> start = std::nullopt;
    std::optional<std::string> end = std::nullopt;
    std::optional<uint64_t> limit = std::nullopt;
    bool reverse = false;
    bool keysOnly = false;
  };
  const std::vector<Case> cases = {
      {"no bounds"},
      {"empty prefix", ""},
      {"prefix a", "a"},
      {"prefix with a 0xFF byte", "b\xff"},
      {"prefix of 0xFF bytes only", "\xff\xff"},
      {"prefix 0xFF reversed", "\xff", {}, {}, {}, true},
      {"prefix that matches nothing", "zz"},
      {"start inclusive", {}, "abc"},
      {"end exclusive", {}, {}, "b"},
      {"start at the empty key", {}, "", "a"},
      {"start after end", {}, "c", "b"},
      {"start equal to end", {}, "b", "b"},
      {"prefix and bounds intersect", "a", "aa", "abd"},
      {"bounds outside the prefix", "b", "a", "z"},
      {"prefix after end", "c", {}, "b\xff"},
      {"limit 0", {}, {}, {}, 0},
      {"limit 3", {}, {}, {}, 3},
      {"limit beyond the records", "a", {}, {}, 100},
      {"reverse with bounds", {}, "ab", "c", {}, true},
      {"reverse with bounds and limit", {}, "a", "\xff\xff\x01", 3, true},
      {"keys only, reversed, limited", "b", {}, {}, 2, true, true},
      {"keys only", {}, "b\xff", {}, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The model's answer, in the order printed.
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& [k, v] : model) {
      if (c.prefix && k.compare(0, c.prefix->size(), *c.prefix) != 0) continue;
      if (c.start && k < *c.start) continue;
      if (c.end && k >= *c.end) continue;
      want.emplace_back(k, v);
    }
    if (c.reverse) std::reverse(want.begin(), want.end());
    if (c.limit && want.size() > *c.limit) want.resize(*c.limit);

    std::vector<std::string> bounds = {"-format=hex"};
    if (c.prefix) bounds.push_back("-prefix=" + hexOf(*c.prefix));
    if (c.start) bounds.push_back("-start=" + hexOf(*c.start));
    if (c.end) bounds.push_back("-end=" + hexOf(*c.end));
    if (c.limit) bounds.push_back("-limit=" + std::to_string(*c.limit));

    std::vector<std::string> exportArgs = {"-export=" + db};
    exportArgs.insert(exportArgs.end(), bounds.begin(), bounds.end());
    if (c.reverse) exportArgs.push_back("-reverse");
    if (c.keysOnly) exportArgs.push_back("-keys");
    std::string lines;
    for (const auto& [k, v] : want)
      lines += c.keysOnly ? hexOf(k) + "\n" : hexOf(k) + "\t" + hexOf(v) + "\n";
    EXPECT_EQ(ok(exportArgs), lines);

    if (!c.reverse) {
      std::vector<std::string> countArgs = {"-count=" + db};
      countArgs.insert(countArgs.end(), bounds.begin(), bounds.end());
      EXPECT_EQ(ok(countArgs), std::to_string(want.size()) + "\n");
    }
  }
  // Bounds in the other formats name the same bytes.
  EXPECT_EQ(ok({"-count=" + db, "-prefix=b\\xff", "-format=escaped"}), "2\n");
  EXPECT_EQ(ok({"-export=" + db, "-start=ab", "-end=b", "-keys"}), "ab\nabc\n");
}

// get, put and delete against a model, on keys in every place a record can be found: deep in
// the levels, in a level-0 table, only in the journal left by the last run, and deleted. A
// lookup that misses a level, shows a deleted key, or a write that is not there for the next
// command fails it.
TEST_F(RecordsTest, GetPutDeleteMatchTheModel) {
  const std::string db = path("db");
  KV model;
  {
    // Deep: written, then compacted down out of level 0.
    auto [d, err] = OpenFile(db, nullptr);
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < 20; i += 2) {
      const std::string k = "k" + std::to_string(10 + i);
      ASSERT_FALSE(d->Put(k, "deep" + std::to_string(i)));
      model[k] = "deep" + std::to_string(i);
    }
    ASSERT_FALSE(d->CompactRange(util::Range{}));
    ASSERT_FALSE(d->Close());
  }
  {
    // Level 0: these keys overlap the deep ones, so the table the next open makes of this
    // journal stays in level 0.
    auto [d, err] = OpenFile(db, nullptr);
    ASSERT_FALSE(err) << err.Text();
    for (int i = 1; i < 20; i += 2) {
      const std::string k = "k" + std::to_string(10 + i);
      ASSERT_FALSE(d->Put(k, "level0-" + std::to_string(i)));
      model[k] = "level0-" + std::to_string(i);
    }
    ASSERT_FALSE(d->Close());
  }
  {
    // The journal only: written and closed, the next open (the tool's) replays them.
    auto [d, err] = OpenFile(db, nullptr);
    ASSERT_FALSE(err) << err.Text();
    auto [l0, perr] = d->GetProperty("leveldb.num-files-at-level0");
    ASSERT_FALSE(perr);
    EXPECT_NE(l0, "0");
    bool deeper = false;
    for (int level = 1; level < 7; level++) {
      auto [n, nerr] = d->GetProperty("leveldb.num-files-at-level" + std::to_string(level));
      deeper = deeper || (!nerr && n != "0");
    }
    EXPECT_TRUE(deeper);
    ASSERT_FALSE(d->Put("journal", "only here"));
    model["journal"] = "only here";
    ASSERT_FALSE(d->Put(std::string("j\0\xff", 3), std::string("\0", 1)));
    model[std::string("j\0\xff", 3)] = std::string("\0", 1);
    ASSERT_FALSE(d->Delete("k12"));  // deep, deleted in the journal
    model.erase("k12");
    ASSERT_FALSE(d->Delete("k13"));  // level 0, deleted in the journal
    model.erase("k13");
    ASSERT_FALSE(d->Close());
  }

  const auto checkAll = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& [k, v] : model) {
      SCOPED_TRACE(hexOf(k));
      EXPECT_EQ(ok({"-get=" + db, "-format=hex", "-key=" + hexOf(k)}), hexOf(v) + "\n");
    }
    for (const std::string k : {"k12", "k13", "k", "k100", "zz"}) {
      if (model.count(k)) continue;
      SCOPED_TRACE(k);
      Outcome o = run({"-get=" + db, "-key=" + k});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "Key not found " + k + "\n");
    }
    EXPECT_EQ(Contents(db), model);
  };
  checkAll("as written");

  // The text format prints the value's bytes; escaped and hex print the key of a miss in
  // their form.
  EXPECT_EQ(ok({"-get=" + db, "-key=journal"}), "only here\n");
  EXPECT_EQ(ok({"-get=" + db, "-key=j\\x00\\xff", "-format=escaped"}), "\\x00\n");
  Outcome miss = run({"-get=" + db, "-key=00ff", "-format=hex"});
  EXPECT_EQ(miss.status, 1);
  EXPECT_EQ(miss.err, "Key not found 00ff\n");

  ok({"-put=" + db, "-key=k10", "-value=new deep"});  // over a deep key
  model["k10"] = "new deep";
  ok({"-put=" + db, "-key=k12", "-value=back"});  // over a deleted one
  model["k12"] = "back";
  ok({"-put=" + db, "-key=", "-value="});  // the empty key with an empty value
  model[""] = "";
  ok({"-put=" + db, "-key=00ff", "-value=0a09", "-format=hex"});
  model[std::string("\0\xff", 2)] = "\n\t";
  ok({"-delete=" + db, "-key=k11"});  // level 0
  model.erase("k11");
  ok({"-delete=" + db, "-key=k14"});  // deep
  model.erase("k14");
  ok({"-delete=" + db, "-key=journal"});
  model.erase("journal");
  ok({"-delete=" + db, "-key=never there"});  // status 0 all the same
  ok({"-delete=" + db, "-key=k13"});          // already deleted
  checkAll("after put and delete");
  EXPECT_EQ(ok({"-get=" + db, "-key="}), "\n");
}

// The one-record commands begin like export: the path check and the open message, status 1,
// and they open nothing when their options are wrong (status 2, the database is not made).
TEST_F(RecordsTest, PathAndOpenFailures) {
  for (const std::string cmd : {"-get=", "-put=", "-delete="}) {
    SCOPED_TRACE(cmd);
    Outcome o = run({cmd + path("missing"), "-key=k", cmd == "-put=" ? "-value=v" : "-key=k"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "LevelDB  " + path("missing") + "  doesn't exist\n");
    WriteAll(path("plain"), "not a database");
    o = run({cmd + path("plain"), "-key=k", cmd == "-put=" ? "-value=v" : "-key=k"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("Open db error due to ", 0), 0u) << o.err;
  }
  fs::create_directory(path("empty"));
  Outcome o = run({"-put=" + path("empty"), "-key=k"});
  EXPECT_EQ(o.status, 2);
  // The mistake's line, then the help, both on standard error.
  EXPECT_EQ(o.err.rfind("flag -value is needed by -put\nleveldb v", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(path("empty") + "/CURRENT"));
}

// A range is a bound on the engine's iterator, not a filter over a full scan: with a data block
// in the middle of the only table damaged, ranges and limits that stay clear of it read cleanly
// (status 0), while the full walk reports the damage. A filter behind a full scan, or a limit
// that reads on past its last record, meets the damage and fails.
TEST_F(RecordsTest, RangesReadOnlyWhatTheyCover) {
  const std::string db = path("db");
  std::mt19937 rng(5);
  // One table of random letters (little for compression).
  FillDb(db,
         NumberedRecords(3000, "k", 5,
                         [&](int) {
                           std::string v(200, ' ');
                           for (char& c : v) c = static_cast<char>('a' + rng() % 26);
                           return v;
                         }),
         {.toTables = true});
  EXPECT_EQ(ok({"-count=" + db}), "3000\n");
  std::vector<fs::path> tables;
  for (const auto& e : fs::directory_iterator(db))
    if (e.path().extension() == ".ldb") tables.push_back(e.path());
  ASSERT_EQ(tables.size(), 1u);
  std::string bytes = ReadAll(tables[0].string());
  ASSERT_GT(bytes.size(), 300000u);
  bytes[bytes.size() / 2] ^= 0x55;  // a data block: the index and footer are a few KiB at the end
  WriteAll(tables[0].string(), bytes);

  Outcome full = run({"-count=" + db});
  ASSERT_EQ(full.status, 1);
  ASSERT_EQ(full.err.rfind("Export data error due to ", 0), 0u) << full.err;

  EXPECT_EQ(ok({"-count=" + db, "-start=k00000", "-end=k00100"}), "100\n");
  EXPECT_EQ(ok({"-count=" + db, "-prefix=k029"}), "100\n");
  EXPECT_EQ(ok({"-count=" + db, "-limit=50"}), "50\n");
  EXPECT_EQ(ok({"-export=" + db, "-keys", "-start=k00010", "-limit=2"}), "k00010\nk00011\n");
  EXPECT_EQ(ok({"-export=" + db, "-keys", "-reverse", "-limit=2"}), "k02999\nk02998\n");
  EXPECT_EQ(ok({"-export=" + db, "-keys", "-reverse", "-end=k00002"}), "k00001\nk00000\n");
}

// A put that the database cannot take (a file-size limit makes the journal's write fail) must
// say so with status 1 rather than report a record that is not there.
TEST_F(RecordsTest, FailedPutIsReported) {
  const std::string db = path("db");
  ok({"-create=" + db});
  RunOptions limited;
  limited.fileSizeLimit = 64 << 10;
  Outcome o = run({"-put=" + db, "-key=k", "-value=" + std::string(100000, 'a')}, limited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Put data error due to ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find(std::strerror(EFBIG)), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(ok({"-count=" + db}), "0\n");
}

}  // namespace
}  // namespace leveldb::clitest
