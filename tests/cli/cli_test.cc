// End-to-end tests of the leveldb program: each case runs the built executable in a fresh
// scratch directory and compares its standard output, standard error and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <snappy-stubs-public.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tool.h"

namespace {

namespace fs = std::filesystem;

// The whole help, written out here independently of the program's own table.
const std::string kHelp =
    "leveldb v1.0:\r\n"
    "\n"
    "  create\n"
    "\tDesc: create an empty leveldb\n"
    "\tUsage: leveldb -create=<LevelDB Path>\n"
    "\tExample: leveldb -create=/Users/vask/Data/test.ldb\n"
    "\n"
    "  import\n"
    "\tDesc: import data into leveldb\n"
    "\tUsage: leveldb -import=<LevelDB Path> -data=<Data File Path>\n"
    "\tExample: leveldb -import=/Users/vask/Data/test.ldb -data=/Users/vask/Data/test.txt\n"
    "\n"
    "  export\n"
    "\tDesc: export data from leveldb\n"
    "\tUsage: leveldb -export=<LevelDB Path>\n"
    "\tExample: leveldb -export=/Users/vask/Data/test.ldb >> test.dat\n"
    "\n"
    "  count\n"
    "\tDesc: count the entry count in leveldb\n"
    "\tUsage: leveldb -count=<LevelDB Path>\n"
    "\tExample: leveldb -count=/Users/vask/Data/test.ldb\n"
    "\n"
    // The commands on one record and the modifiers follow the four blocks.
    "  get\n"
    "\tDesc: print the value of one key\n"
    "\tUsage: leveldb -get=<LevelDB Path> -key=<Key>\n"
    "\tExample: leveldb -get=/Users/vask/Data/test.ldb -key=apple\n"
    "\n"
    "  put\n"
    "\tDesc: store one record\n"
    "\tUsage: leveldb -put=<LevelDB Path> -key=<Key> -value=<Value>\n"
    "\tExample: leveldb -put=/Users/vask/Data/test.ldb -key=apple -value=red\n"
    "\n"
    "  delete\n"
    "\tDesc: delete one record\n"
    "\tUsage: leveldb -delete=<LevelDB Path> -key=<Key>\n"
    "\tExample: leveldb -delete=/Users/vask/Data/test.ldb -key=apple\n"
    "\n"
    "  verify\n"
    "\tDesc: check every file of a leveldb without opening it\n"
    "\tUsage: leveldb -verify=<LevelDB Path>\n"
    "\tExample: leveldb -verify=/Users/vask/Data/test.ldb\n"
    "\n"
    "  repair\n"
    "\tDesc: rebuild a damaged leveldb from every record that can still be read\n"
    "\tUsage: leveldb -repair=<LevelDB Path>\n"
    "\tExample: leveldb -repair=/Users/vask/Data/test.ldb\n"
    "\n"
    "  stats\n"
    "\tDesc: print the tables, sizes and record count of a leveldb\n"
    "\tUsage: leveldb -stats=<LevelDB Path>\n"
    "\tExample: leveldb -stats=/Users/vask/Data/test.ldb -estimate\n"
    "\n"
    "  compact\n"
    "\tDesc: compact the whole of a leveldb\n"
    "\tUsage: leveldb -compact=<LevelDB Path>\n"
    "\tExample: leveldb -compact=/Users/vask/Data/test.ldb\n"
    "\n"
    "  modifiers\n"
    "\t-data=<Data File Path>: the data file of import; - reads standard input\n"
    "\t-format=text|escaped|hex: how keys, values and data lines are written (default text); "
    "import, export, count, get, put, delete\n"
    "\t-key=<Key>: the key of get, put and delete (-key= is the empty key)\n"
    "\t-value=<Value>: the value of put (-value= is the empty value)\n"
    "\t-prefix=<Key>: export and count only keys beginning with it\n"
    "\t-start=<Key>: export and count from this key on (inclusive)\n"
    "\t-end=<Key>: export and count up to this key (exclusive)\n"
    "\t-limit=<N>: export and count at most N records\n"
    "\t-reverse: export in descending key order (a switch: no value)\n"
    "\t-keys: export each key alone (a switch: no value)\n"
    "\t-estimate: stats estimates the number of records instead of counting them (a switch: no "
    "value)\n"
    "\t-verbose: import prints a summary on standard error also when it is not a terminal (a "
    "switch: no value)\n"
    "\n"
    "  other options\n"
    "\t-h, -help, --help: print this help on standard output\n"
    "\t-version, --version: print the version, the Snappy version and the build type\n"
    "\n";

// What -version prints: the version, then the Snappy version this build was compiled against
// and its build type (both given to this test by the build files).
const std::string kVersion =
    std::string("leveldb v1.0\n") + "snappy " + std::to_string(SNAPPY_MAJOR) + "." +
    std::to_string(SNAPPY_MINOR) + "." + std::to_string(SNAPPY_PATCHLEVEL) + "\n" + "build type " +
    (std::string(LEVELDB_BUILD_TYPE).empty() ? "none" : LEVELDB_BUILD_TYPE) + "\n";

// Holds what one run of the program left behind. The strings are compared whole with the expected
// text, so a missing newline or an extra blank counts as a difference.
struct Outcome {
  std::string out;
  std::string err;
  // The program itself exits with 0, 1 or 2, so -1 matches no expected status and an Outcome that
  // was never filled in cannot pass.
  int status = -1;
};

// A scratch directory holding an existing directory "db", a file "data.txt" and a file named
// "=". Cases name paths relative to it; anything else there does not exist.
class ToolTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so tests share no files. The rows of
  // ArgumentTable do share one directory, because they all run inside a single test.
  void SetUp() override {
    // mkdtemp needs a template that ends in six X characters and overwrites them in place, which
    // is why the path is kept in a modifiable string instead of being passed as a temporary.
    std::string tmpl = (fs::temp_directory_path() / "cli_test.XXXXXX").string();
    // A fatal failure in SetUp makes gtest skip the test body, so no case runs without its
    // directory. TearDown is still called, with dir_ left empty.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    // Assigned only after mkdtemp succeeded: from here tmpl holds the real directory name, and
    // TearDown deletes whatever dir_ names.
    dir_ = tmpl;
    // The program's working directory lies one level below dir_, so relative names in the cases
    // meet only the entries made here. It has to be made before its contents, since
    // create_directory does not make missing parents.
    fs::create_directory(dir_ / "work");
    // Starts as an empty directory. That is enough for the existence checks, and the first case
    // that counts it expects 0 records.
    fs::create_directory(dir_ / "work" / "db");
    // One line with key k, a tab and value v, which import stores as one record; the -verbose case
    // reports 1 record and 1 line for it. The temporary stream closes at the end of the statement,
    // so the text is on disk before any program starts.
    std::ofstream(dir_ / "work" / "data.txt") << "k\tv\n";
    // Needed by the case that types "-create = db": the option then takes "=" as its value, and
    // the expected answer is that this path exists. Without the file, create would find the path
    // free and the message would not appear.
    std::ofstream(dir_ / "work" / "=") << "";
  }
  // Removes everything the test and the program made. The error_code form does not throw for a
  // file system error, so a directory that cannot be removed does not turn a passed test into a
  // failed one.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the program with `args` in the scratch directory.
  Outcome run(const std::vector<std::string>& args) {
    // Only the working directory is set; the other run options keep their defaults.
    leveldb::clitest::RunOptions o;
    // Makes the relative names in the arguments resolve in the scratch directory. The messages
    // repeat a path as it was typed, so the expected texts can say "missing" or "db" without
    // knowing the random directory name.
    o.cwd = (dir_ / "work").string();
    // The second argument is the scratch root, not the working directory, which goes in through
    // the options.
    leveldb::clitest::Outcome r = leveldb::clitest::Run(args, dir_.string(), o);
    // Filled by position in the order of Outcome's members. Both streams are strings, so swapping
    // them would compile and make every case compare the wrong stream.
    return {r.out, r.err, r.status};
  }

  // The root of the scratch tree: set by SetUp, removed whole by TearDown. Paths that the cases
  // use are below its "work" directory.
  fs::path dir_;
};

// One row of the argument table. Rows are written by position, so the member order here is part of
// the table's format: a new member belongs at the end, or every row has to change.
struct Case {
  // Only shown in the trace of a failure; it does not influence the run.
  std::string name;
  // Holds the arguments after the program name. Each element is one argument, so a row can carry
  // blanks, a lone "=" or an empty string without any shell quoting; an empty list stands for
  // running the tool bare.
  std::vector<std::string> args;
  // Compared even when a row expects a failure: an empty string here demands that nothing reached
  // standard output, which is how the option mistakes prove that the help stayed out of a
  // redirected export.
  std::string out;
  // Messages put two blanks on both sides of a path, and blanks in the value add to them: the
  // value " a b " is therefore expected with three blanks before a and three after b.
  std::string err;
  // Has no default of its own, so a row that leaves it out gets 0 and would expect success.
  int status;
};

// Every command-line behaviour the user sees, in one table: a wrong stream, a wrong exit
// status, a wrong command chosen or a mangled message in any case fails it.
TEST_F(ToolTest, ArgumentTable) {
  // The parser reports the option's name with one dash and without its value, so "-x" and "-x=1"
  // share this line. The rows append kHelp, because the help follows the mistake on the same
  // stream.
  const std::string notDefinedX = "flag provided but not defined: -x\n";
  // The order of the rows matters, since "db" and its records survive from one row to the next.
  // The row that counts db for 0 stands before the first import; the import then stores key k, and
  // the second import stores the same key again, so the later counts expect 1, not 2. The limit
  // rows sit on both sides of the 64-bit edge: 18446744073709551615 is accepted and still counts 1
  // record, while one more is an option mistake.
  const std::vector<Case> cases = {
      // Nothing asked for.
      {"no arguments: the help on standard error", {}, "", kHelp, 2},
      {"empty value selects nothing", {"-count="}, "", "", 0},
      {"data alone selects nothing", {"-data", "D.txt"}, "", "", 0},
      {"empty create falls to count",
       {"-create=", "-count", "missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},

      // Help: on standard output, nothing on standard error, status 2.
      {"-h", {"-h"}, kHelp, "", 0},
      {"-help", {"-help"}, kHelp, "", 0},
      {"--help", {"--help"}, kHelp, "", 0},
      {"--h", {"--h"}, kHelp, "", 0},
      {"-help with a value is still help", {"-help=yes"}, kHelp, "", 0},
      {"help after a valid option", {"-count", "missing", "-h"}, kHelp, "", 0},
      {"help stops before a later mistake", {"-h", "-x"}, kHelp, "", 0},

      // The version: on standard output, status 0, no command run, like help.
      {"-version", {"-version"}, kVersion, "", 0},
      {"--version", {"--version"}, kVersion, "", 0},
      {"version after a command option", {"-create", "new", "-version"}, kVersion, "", 0},
      {"version stops before a later mistake", {"-version", "-x"}, kVersion, "", 0},
      {"help before version", {"-h", "-version"}, kHelp, "", 0},
      {"version before help", {"-version", "-h"}, kVersion, "", 0},
      {"version with a value is still the version", {"-version=x"}, kVersion, "", 0},

      // Parser mistakes: one line on standard error, then the help there too (never into a
      // redirected standard output), status 2, no command run.
      {"unknown option", {"-x"}, "", notDefinedX + kHelp, 2},
      {"unknown option with a value", {"-x=1"}, "", notDefinedX + kHelp, 2},
      {"unknown option before its next argument", {"-x", "db"}, "", notDefinedX + kHelp, 2},
      {"unknown option after a command option",
       {"-create", "new", "-x"},
       "",
       notDefinedX + kHelp,
       2},
      {"options are case-sensitive",
       {"-Count", "db"},
       "",
       "flag provided but not defined: -Count\n" + kHelp,
       2},
      {"known option as last argument",
       {"-create"},
       "",
       "flag needs an argument: -create\n" + kHelp,
       2},
      {"data as last argument",
       {"-import", "db", "-data"},
       "",
       "flag needs an argument: -data\n" + kHelp,
       2},
      {"three dashes", {"---count", "db"}, "", "bad flag syntax: ---count\n" + kHelp, 2},
      {"name starting with =", {"-=db"}, "", "bad flag syntax: -=db\n" + kHelp, 2},
      {"two dashes then =", {"--=db"}, "", "bad flag syntax: --=db\n" + kHelp, 2},
      {"lone =", {"-="}, "", "bad flag syntax: -=\n" + kHelp, 2},

      // Forms of a value.
      {"two dashes work like one",
       {"--count", "missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"value after =", {"--count=missing"}, "", "LevelDB  missing  doesn't exist\n", 1},
      {"value keeps later =", {"-count=a=b"}, "", "LevelDB  a=b  doesn't exist\n", 1},
      {"value beginning with a dash", {"-count", "-x"}, "", "LevelDB  -x  doesn't exist\n", 1},
      {"value that looks like help",
       {"-count", "--help"},
       "",
       "LevelDB  --help  doesn't exist\n",
       1},
      {"value that looks like an option",
       {"-import", "db", "-data", "-count"},
       "",
       "Data file  -count  doesn't exist\n",
       1},
      {"blanks around = make the value =",
       {"-create", "=", "db"},
       "",
       "LevelDB  =  exists, plz delete it first!\n",
       1},
      {"value with inner and outer blanks",
       {"-count", " a b "},
       "",
       "LevelDB   a b   doesn't exist\n",
       1},

      // Repeated options keep the last value.
      {"last value wins (existing last)", {"-count", "missing", "-count", "db"}, "0\n", "", 0},
      {"last value wins (missing last)",
       {"-count", "db", "-count=missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},

      // The end of the options.
      {"-- ends the options", {"--", "-count", "missing"}, "", "", 0},
      {"-- after an option",
       {"-count", "missing", "--", "-x"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"non-option argument ends the options", {"stray", "-x"}, "", "", 0},
      {"non-option after an option",
       {"-count", "missing", "stray", "-create", "new"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"lone dash ends the options", {"-", "-count", "missing"}, "", "", 0},
      {"empty argument ends the options", {"", "-count", "missing"}, "", "", 0},

      // Command precedence: create, import, export, count.
      {"create before count", {"-count", "missing", "-create", "new"}, "", "", 0},
      {"create before import", {"-import", "missing", "-create", "new"}, "", "", 0},
      {"import before export",
       {"-export", "db", "-import", "missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"export before count",
       {"-count", "db", "-export", "missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"count alone", {"-count", "missing"}, "", "LevelDB  missing  doesn't exist\n", 1},

      // Path checks: messages on standard error, status 1.
      {"create on an existing directory",
       {"-create", "db"},
       "",
       "LevelDB  db  exists, plz delete it first!\n",
       1},
      {"create on an existing plain file",
       {"-create=data.txt"},
       "",
       "LevelDB  data.txt  exists, plz delete it first!\n",
       1},
      {"create on a new path", {"-create", "new"}, "", "", 0},
      {"import into a missing database",
       {"-import", "missing", "-data", "data.txt"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"database is checked before data",
       {"-import", "missing", "-data", "nodata.txt"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"import of a missing data file",
       {"-import", "db", "-data", "nodata.txt"},
       "",
       "Data file  nodata.txt  doesn't exist\n",
       1},
      {"import without data", {"-import", "db"}, "", "Data file    doesn't exist\n", 1},
      {"import with both paths present", {"-import", "db", "-data", "data.txt"}, "", "", 0},
      {"import with -verbose: the summary on standard error",
       {"-import", "db", "-data", "data.txt", "-verbose"},
       "",
       "import: 1 record stored, 1 line read, 0 lines skipped\n",
       0},
      {"-verbose is a switch",
       {"-import=db", "-data=data.txt", "-verbose=yes"},
       "",
       "flag -verbose takes no value: -verbose=yes\n" + kHelp,
       2},
      {"-verbose on export",
       {"-export=db", "-verbose"},
       "",
       "flag -verbose does not apply to -export\n" + kHelp,
       2},
      {"export of a missing database",
       {"-export", "missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"export below a missing directory",
       {"-export", "missing/db"},
       "",
       "LevelDB  missing/db  doesn't exist\n",
       1},
      {"count of a missing database",
       {"-count=missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},

      // The commands on one record come after count, in the order get, put, delete.
      // (db holds the one record imported by an earlier case.)
      {"count before get", {"-get=missing", "-count=db"}, "1\n", "", 0},
      {"get before put",
       {"-put=db", "-get=missing", "-key=k"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"put before delete",
       {"-delete=db", "-put=missing", "-key=k", "-value=v"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"get of a missing database",
       {"-get=missing", "-key="},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},

      // The commands on the whole database follow, in the order verify, stats, compact.
      {"delete before verify",
       {"-verify=db", "-delete=missing", "-key=k"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"verify before repair",
       {"-repair=db", "-verify=missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"repair before stats",
       {"-stats=db", "-repair=missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"repair of a directory without a database",
       {"-repair=."},
       "",
       "Repair failed due to no database files in .\n",
       1},
      {"stats before compact",
       {"-compact=db", "-stats=missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"verify of a missing database",
       {"-verify=missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"compact of a missing database",
       {"-compact=missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"verify of a directory without a database",
       {"-verify=."},
       ".: no database here (no CURRENT, manifest, table or journal)\n1 problem\n",
       "",
       1},
      {"estimate on count",
       {"-count=db", "-estimate"},
       "",
       "flag -estimate does not apply to -count\n" + kHelp,
       2},
      {"estimate on verify",
       {"-verify=db", "-estimate"},
       "",
       "flag -estimate does not apply to -verify\n" + kHelp,
       2},
      {"estimate with a value",
       {"-stats=db", "-estimate=1"},
       "",
       "flag -estimate takes no value: -estimate=1\n" + kHelp,
       2},
      {"format on stats",
       {"-stats=db", "-format=hex"},
       "",
       "flag -format does not apply to -stats\n" + kHelp,
       2},

      // Modifiers alone select nothing and are not checked.
      {"modifiers alone", {"-prefix=x", "-format=bad", "-limit=x", "-keys"}, "", "", 0},
      {"empty command value with a modifier", {"-count=", "-reverse"}, "", "", 0},
      {"data is still ignored by export",
       {"-export=missing", "-data=nodata.txt"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},

      // Switches take no value and leave the next argument alone.
      {"a switch does not consume the next argument",
       {"-reverse", "-export", "missing"},
       "",
       "LevelDB  missing  doesn't exist\n",
       1},
      {"a switch with a value",
       {"-export=db", "-keys=x"},
       "",
       "flag -keys takes no value: -keys=x\n" + kHelp,
       2},
      {"a switch with an empty value",
       {"-export=db", "-reverse="},
       "",
       "flag -reverse takes no value: -reverse=\n" + kHelp,
       2},

      // Modifier mistakes: one line, the help, status 2, nothing opened.
      {"reverse on count",
       {"-count=db", "-reverse"},
       "",
       "flag -reverse does not apply to -count\n" + kHelp,
       2},
      {"keys on count",
       {"-count=db", "-keys"},
       "",
       "flag -keys does not apply to -count\n" + kHelp,
       2},
      {"format on create",
       {"-create=new", "-format=hex"},
       "",
       "flag -format does not apply to -create\n" + kHelp,
       2},
      {"prefix on import",
       {"-import=db", "-data=data.txt", "-prefix=a"},
       "",
       "flag -prefix does not apply to -import\n" + kHelp,
       2},
      {"key on export",
       {"-export=db", "-key=k"},
       "",
       "flag -key does not apply to -export\n" + kHelp,
       2},
      {"value on get",
       {"-get=db", "-key=k", "-value=v"},
       "",
       "flag -value does not apply to -get\n" + kHelp,
       2},
      {"limit on delete",
       {"-delete=db", "-key=k", "-limit=1"},
       "",
       "flag -limit does not apply to -delete\n" + kHelp,
       2},
      {"checked before the path",
       {"-get=missing", "-key=k", "-start=a"},
       "",
       "flag -start does not apply to -get\n" + kHelp,
       2},
      {"get without key", {"-get=db"}, "", "flag -key is needed by -get\n" + kHelp, 2},
      {"delete without key", {"-delete=db"}, "", "flag -key is needed by -delete\n" + kHelp, 2},
      {"put without value",
       {"-put=db", "-key=k"},
       "",
       "flag -value is needed by -put\n" + kHelp,
       2},
      {"unknown format",
       {"-export=db", "-format=json"},
       "",
       "invalid value \"json\" for flag -format: not text, escaped or hex\n" + kHelp,
       2},
      {"empty format",
       {"-count=db", "-format="},
       "",
       "invalid value \"\" for flag -format: not text, escaped or hex\n" + kHelp,
       2},
      {"negative limit",
       {"-export=db", "-limit=-1"},
       "",
       "invalid value \"-1\" for flag -limit: not a decimal integer >= 0\n" + kHelp,
       2},
      {"limit with a sign",
       {"-export=db", "-limit=+1"},
       "",
       "invalid value \"+1\" for flag -limit: not a decimal integer >= 0\n" + kHelp,
       2},
      {"empty limit",
       {"-count=db", "-limit="},
       "",
       "invalid value \"\" for flag -limit: not a decimal integer >= 0\n" + kHelp,
       2},
      {"limit past 64 bits",
       {"-count=db", "-limit=18446744073709551616"},
       "",
       "invalid value \"18446744073709551616\" for flag -limit: not a decimal integer >= 0\n" +
           kHelp,
       2},
      {"largest limit", {"-count=db", "-limit=18446744073709551615"}, "1\n", "", 0},
      {"key not hex",
       {"-get=db", "-format=hex", "-key=0g"},
       "",
       "invalid value \"0g\" for flag -key: not a hex digit at 1: \"g\"\n" + kHelp,
       2},
      {"value of odd length",
       {"-put=db", "-format=hex", "-key=00", "-value=abc"},
       "",
       "invalid value \"abc\" for flag -value: odd number of hex digits (3)\n" + kHelp,
       2},
      {"bound with a bad escape",
       {"-export=db", "-format=escaped", "-end=a\\q"},
       "",
       "invalid value \"a\\\\q\" for flag -end: bad escape \"\\\\q\"\n" + kHelp,
       2},
      {"text takes any bytes", {"-count=db", "-prefix=\\q"}, "0\n", "", 0},
  };
  // Every row starts a new process, so no parsed option carries over; only files in the scratch
  // directory do.
  for (const Case& c : cases) {
    // Adds the row's name to each failure reported in this pass, which is the only way to tell the
    // rows apart, as they all fail on the same source lines.
    SCOPED_TRACE(c.name);
    // Finishes before anything is compared, so one run supplies both streams and the status.
    Outcome o = run(c.args);
    // The three checks are EXPECT, not ASSERT: a wrong stream still lets the status be compared,
    // the directory "new" be removed and the remaining rows run.
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    // Tells apart runs whose streams could look alike: 1 is a command that failed, 2 an option
    // mistake, and 0 also covers a run that selected no command.
    EXPECT_EQ(o.status, c.status);
    // The cases that create "new" really make it; the next case must not find it.
    fs::remove_all(dir_ / "work" / "new");
  }
}

// The help's usage lines fail if they show a form that does not pass the path to the command
// (blanks around "="): each is typed as shown, with its placeholders filled in.
TEST_F(ToolTest, UsageLinesWorkAsTyped) {
  // Pairs a command with the message that its own usage line must produce once the placeholders
  // are filled in.
  struct Fill {
    // Used twice: to find the command's block in the help and to choose which database path it
    // gets.
    std::string cmd;
    std::string err;  // what the command says about the filled-in paths
  };
  // Each message comes from a path check, so it names the path that really arrived. Import checks
  // the database before the data file, so its complaint about nodata.txt shows that db was
  // accepted first. A row for get would also need a filling for <Key>, because only the two path
  // placeholders are replaced below.
  const std::vector<Fill> fills = {
      {"create", "LevelDB  db  exists, plz delete it first!\n"},
      {"import", "Data file  nodata.txt  doesn't exist\n"},
      {"export", "LevelDB  missing  doesn't exist\n"},
      {"count", "LevelDB  missing  doesn't exist\n"},
  };
  // Taken from the program and not from kHelp, so the lines tried are the ones a user reads. If
  // the run printed nothing, the first search below fails the test.
  const std::string help = run({"-h"}).out;
  for (const Fill& f : fills) {
    SCOPED_TRACE(f.cmd);
    // The heading together with the start of the next line identifies a block. The bare word would
    // not do: "count" also occurs in descriptions and in the modifiers' text.
    const std::string marker = "  " + f.cmd + "\n\tDesc: ";
    // Position of the command's heading, from which its usage line is looked up.
    size_t block = help.find(marker);
    // Leaves the whole test, not just this pass, so the commands after a missing block are not
    // tried.
    ASSERT_NE(block, std::string::npos);
    const std::string usageTag = "\tUsage: ";
    // Searching from the block, not from the start of the help, is what picks the right line: from
    // position 0 every command would get the usage of create, which comes first.
    size_t start = help.find(usageTag, block);
    // Must come before the addition below: npos plus the 8 characters of the tag would wrap round
    // to 7 and the text would be cut from the wrong place.
    ASSERT_NE(start, std::string::npos);
    // Steps over the tag, so that the line begins with the program name.
    start += usageTag.size();
    // Takes the text up to, but without, the newline. For create this gives "leveldb
    // -create=<LevelDB Path>".
    std::string line = help.substr(start, help.find('\n', start) - start);

    // create gets an existing path, import an existing database and a missing data file,
    // export and count a missing database, so each message shows which path arrived where.
    const std::string db = (f.cmd == "create" || f.cmd == "import") ? "db" : "missing";
    // The first element spells out the pair type, and the second, a plain braced list, is
    // converted to it. The order of the two does not matter, as neither filling contains the other
    // placeholder.
    for (auto [ph, v] : {std::pair<std::string, std::string>{"<LevelDB Path>", db},
                         {"<Data File Path>", "nodata.txt"}}) {
      // A placeholder that is absent is passed over, since only import names a data file. Its line
      // becomes "leveldb -import=db -data=nodata.txt".
      if (size_t p = line.find(ph); p != std::string::npos) line.replace(p, ph.size(), v);
    }
    // Splits at blanks much as a shell would, and only after the filling, because the placeholders
    // contain blanks themselves. A usage shown as "-create = <LevelDB Path>" would become the
    // three words "-create", "=" and "db"; create would then complain about "=" instead of db, and
    // the comparison below would fail.
    std::istringstream words(line);
    std::vector<std::string> args;
    std::string w;
    // Takes the program name off the front, because run expects only the arguments after it.
    words >> w;
    // Guards the step above: if the line began with anything else, a real argument would have been
    // dropped unnoticed.
    ASSERT_EQ(w, "leveldb");
    while (words >> w) args.push_back(w);

    // From here the line is treated like a row of the argument table, with a failure expected for
    // every command.
    Outcome o = run(args);
    // Each of these commands stops at its path check, so even export and count must print nothing
    // here.
    EXPECT_EQ(o.out, "");
    // An exact match also rules out an option mistake, whose text would be followed by the help.
    EXPECT_EQ(o.err, f.err);
    // Status 1 means that the options were accepted and the command itself refused the path; a
    // usage line with an unknown option would end with 2.
    EXPECT_EQ(o.status, 1);
  }
}

// The command blocks of the help fail this if their order varies between runs.
TEST_F(ToolTest, HelpIsTheSameOnEveryRun) {
  // Each pass is a separate process, so an order that depends on per-process state, such as
  // addresses or a hash seed, has several chances to show.
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    // Comparing every run with the fixed text, not with the run before, also catches an order that
    // is stable but wrong.
    EXPECT_EQ(run({"--help"}).out, kHelp);
  }
}

}  // namespace
