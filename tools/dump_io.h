// Pieces the journal, manifest and db subcommands share: reading an Fs file as a journal's
// byte source, reporting damaged chunks, and the level bound records are decoded with.
#pragma once

#include <cinttypes>
#include <cstdio>

#include "leveldb/errors/errors.h"
#include "leveldb/journal/journal.h"
#include "leveldb/storage/fs.h"

namespace leveldb::dump {

// Records are decoded accepting levels up to this bound; the printed state shows which exist.
constexpr int kDumpLevels = 64;

// Adapts an Fs file to a byte source.
class FsSource final : public storage::ByteReader {
 public:
  explicit FsSource(storage::FsFile* f) : f_(f) {}
  Result<size_t> Read(char* dst, size_t n) override { return f_->Read(dst, n); }

 private:
  storage::FsFile* f_;
};

// Prints each damaged chunk with its offset and counts them. `r` is set once the reader exists.
struct PrintDrops final : journal::Dropper {
  std::FILE* out = nullptr;
  journal::Reader* r = nullptr;
  int count = 0;
  void Drop(const Error& err) override {
    count++;
    auto* c = errors::As<journal::ErrCorrupted>(err);
    std::fprintf(out, "damaged chunk at offset %" PRIu64 ": %s (%lld bytes)\n", r->DamageOffset(),
                 c ? c->reason.c_str() : err.Text().c_str(),
                 c ? static_cast<long long>(c->size) : 0LL);
  }
};

}  // namespace leveldb::dump
