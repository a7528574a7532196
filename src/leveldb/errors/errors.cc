/*
 * Builds the engine's error values and the texts users see. Wrapping puts an inner error and an
 * optional file into one shared object, whose message is put together on each Text call, so a file
 * attached later shows up through every handle to it. File names come from FileInfo::String, which
 * both the corruption and the missing-file messages use.
 */
#include "leveldb/errors/errors.h"

#include "leveldb/util/format.h"

namespace leveldb {
namespace errors {

Error New(std::string text) { return Error::Make<PlainError>(std::move(text)); }

std::string ErrCorrupted::Text() const {
  if (!file_) return err_.Text();
  return err_.Text() + " [file=" + file_->String() + "]";
}

std::string ErrMissingFiles::Text() const {
  std::string out = "file missing";
  // The separator carries over from one loop to the next: ": " goes before the first name of
  // either list and ", " before the rest. With both lists empty the text is just "file missing".
  const char* sep = ": ";
  for (const std::string& name : names_) {
    out += sep + name;
    sep = ", ";
  }
  for (const storage::FileInfo& f : files_) {
    out += sep + f.String();
    sep = ", ";
  }
  return out;
}

Error NewErrCorrupted(std::optional<storage::FileInfo> file, Error err) {
  return Error::Make<ErrCorrupted>(file, std::move(err));
}

bool IsCorrupted(const Error& err) { return As<ErrCorrupted>(err) != nullptr; }

Error SetFile(const Error& err, const storage::FileInfo& file) {
  // Writes into the shared object, replacing any file set earlier, so all copies of this handle
  // change too.
  if (auto* c = As<ErrCorrupted>(err)) c->file_ = file;
  return err;
}

const Error& ErrNotFound() {
  static const Error e = New("leveldb: not found");
  return e;
}

const Error& ErrReleased() {
  static const Error e = New("leveldb: resource already relesed");
  return e;
}

const Error& ErrHasReleaser() {
  static const Error e = New("leveldb: releaser already defined");
  return e;
}

}  // namespace errors

namespace storage {

std::string FileInfo::String() const {
  switch (type) {
    case FileType::kManifest:
      return util::Sprintf("MANIFEST-%06llu", static_cast<unsigned long long>(num));
    case FileType::kJournal:
      return util::Sprintf("%06llu.log", static_cast<unsigned long long>(num));
    case FileType::kTable:
      return util::Sprintf("%06llu.ldb", static_cast<unsigned long long>(num));
    case FileType::kTemp:
      return util::Sprintf("%06llu.tmp", static_cast<unsigned long long>(num));
  }
  // Reached only when the type is none of the four kinds above, as the switch has no default.
  return util::Sprintf("%#x-%llu", static_cast<int>(type), static_cast<unsigned long long>(num));
}

}  // namespace storage
}  // namespace leveldb
