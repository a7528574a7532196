// Shared error values are single objects, and corruption wrapping names the file.
#include "leveldb/errors/errors.h"

#include <gtest/gtest.h>

namespace leveldb::errors {
namespace {

TEST(Errors, SharedValuesAreIdentities) {
  EXPECT_EQ(ErrNotFound(), ErrNotFound());
  // Same text, yet unequal: New makes a fresh object and equality compares pointers.
  EXPECT_FALSE(ErrNotFound() == New("leveldb: not found"));
  EXPECT_EQ(ErrNotFound().Text(), "leveldb: not found");
  EXPECT_EQ(ErrReleased().Text(), "leveldb: resource already relesed");
  EXPECT_EQ(ErrHasReleaser().Text(), "leveldb: releaser already defined");
  EXPECT_FALSE(Error());
}

TEST(Errors, CorruptionCarriesFile) {
  Error inner = New("leveldb/journal: block/chunk corrupted: checksum mismatch (32768 bytes)");
  EXPECT_FALSE(IsCorrupted(inner));
  Error c = NewErrCorrupted(std::nullopt, inner);
  EXPECT_TRUE(IsCorrupted(c));
  // With no file known, the wrapper adds nothing to the inner message.
  EXPECT_EQ(c.Text(), inner.Text());
  // SetFile hands back the same object, so identity holds and the next check sees the file through
  // c, though the returned handle is dropped.
  EXPECT_EQ(SetFile(c, {storage::FileType::kJournal, 3}), c);
  EXPECT_EQ(c.Text(), inner.Text() + " [file=000003.log]");
  // A plain error has no place for a file: it comes back as the same object with its text
  // untouched.
  EXPECT_EQ(SetFile(inner, {storage::FileType::kJournal, 3}), inner);
  EXPECT_EQ(inner.Text(), "leveldb/journal: block/chunk corrupted: checksum mismatch (32768 bytes)");

  struct Case {
    storage::FileInfo fi;
    const char* name;
  } cases[] = {
      {{storage::FileType::kJournal, 3}, "000003.log"},
      {{storage::FileType::kTable, 1234567}, "1234567.ldb"},
      {{storage::FileType::kManifest, 1}, "MANIFEST-000001"},
      {{storage::FileType::kTemp, 42}, "000042.tmp"},
  };
  // Six digits is a minimum width: 3 is padded to 000003, while 1234567 keeps all seven digits.
  for (const auto& tc : cases) EXPECT_EQ(tc.fi.String(), tc.name);

  // The missing files are named, so that the user knows which to look for.
  Error missing = NewErrCorrupted(
      std::nullopt, Error::Make<ErrMissingFiles>(std::vector<storage::FileInfo>{
                        {storage::FileType::kTable, 5}, {storage::FileType::kTable, 9}}));
  // The outer wrapper makes this a corruption, whatever the inner error is. Its own file stays
  // absent because several files are concerned, so the text has no "[file=...]" ending and only
  // the inner error names them.
  EXPECT_TRUE(IsCorrupted(missing));
  EXPECT_EQ(missing.Text(), "file missing: 000005.ldb, 000009.ldb");
  EXPECT_EQ(Error::Make<ErrMissingFiles>(std::vector<std::string>{"CURRENT"}).Text(),
            "file missing: CURRENT");
}

}  // namespace
}  // namespace leveldb::errors
