// Test support for the table tests, benchmarks and fuzzers: an in-memory table file, a block
// context, and an exact test filter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/errors.h"
#include "leveldb/filter/filter.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/io.h"
#include "leveldb/table/block.h"
#include "leveldb/table/errors.h"
#include "leveldb/table/reader.h"
#include "leveldb/table/writer.h"

namespace leveldb::table::testing {

// A table file held in memory. Counts reads and closes; can be told to fail reads.
class memFile final : public ReaderAt {
 public:
  explicit memFile(std::string data) : data_(std::make_shared<std::string>(std::move(data))) {}

  Result<size_t> ReadAt(char* dst, size_t n, uint64_t off) override {
    reads++;
    if (failReads) return {0, errors::New("memFile: injected read failure")};
    if (off + n > failFrom) return {0, errors::New("memFile: injected read failure")};
    const std::string& d = *data_;
    if (off + n > shortFrom && off < shortTo) {
      // The bytes [shortFrom, shortTo) are lost: a read that reaches them ends there.
      size_t got = off < shortFrom ? static_cast<size_t>(shortFrom - off) : 0;
      std::memcpy(dst, d.data() + off, got);
      return {got, storage::ErrEOF()};
    }
    if (off >= d.size()) return {0, storage::ErrEOF()};
    size_t got = std::min<uint64_t>(n, d.size() - off);
    std::memcpy(dst, d.data() + off, got);
    if (got < n) return {got, storage::ErrEOF()};
    return {got, {}};
  }
  // With `mappable`, a map of the bytes held (never more than asked): a shorter file maps only
  // as far as it goes, as a real map does.
  storage::MappingPtr Map(uint64_t size) override {
    if (!mappable) return nullptr;
    struct view final : storage::Mapping {
      view(std::shared_ptr<std::string> d, uint64_t n) : d(std::move(d)) {
        bytes_ = std::string_view(*this->d).substr(0, static_cast<size_t>(n));
      }
      std::shared_ptr<std::string> d;
    };
    return std::make_shared<view>(data_, size);
  }
  Error Close() override {
    closes++;
    if (closeCount) (*closeCount)++;
    return {};
  }

  std::shared_ptr<std::string> data_;
  std::atomic<int> reads{0};
  std::atomic<int> closes{0};
  bool failReads = false;
  uint64_t failFrom = ~uint64_t{0};        // reads that reach this offset fail
  uint64_t shortFrom = ~uint64_t{0};       // reads that reach [shortFrom, shortTo) end short
  uint64_t shortTo = 0;                    // at shortFrom
  bool mappable = false;                   // Map answers a map of the bytes
  std::atomic<int>* closeCount = nullptr;  // outlives the file, which the reader destroys
};

// Errors of blocks read outside a table: kind "data-block", no file.
class testBlockContext final : public blockContext {
 public:
  explicit testBlockContext(const comparer::BasicComparer* c = comparer::DefaultComparer())
      : c_(c) {}
  const comparer::BasicComparer& cmp() const override { return *c_; }
  Error newErrCorruptedBH(const blockHandle& bh, std::string reason) const override {
    return errors::NewErrCorrupted(
        std::nullopt,
        Error::Make<ErrCorrupted>(static_cast<int64_t>(bh.offset), static_cast<int64_t>(bh.length),
                                  "data-block", std::move(reason)));
  }

 private:
  const comparer::BasicComparer* c_;
};

// The table ErrCorrupted inside a wrapped corruption, or null.
inline const ErrCorrupted* tableCorruption(const Error& err) {
  auto* w = errors::As<errors::ErrCorrupted>(err);
  return w ? errors::As<ErrCorrupted>(w->Err()) : nullptr;
}

// An exact filter: it stores the keys themselves (length-prefixed), so it never answers "may
// contain" for a key that was not added. Counts its Contains calls.
class exactFilter final : public filter::Filter {
 public:
  explicit exactFilter(std::string name = "test.exact") : name_(std::move(name)) {}

  bool Contains(std::string_view f, std::string_view key) const override {
    calls++;
    while (f.size() >= 2) {
      size_t n = static_cast<unsigned char>(f[0]) | static_cast<unsigned char>(f[1]) << 8;
      if (n + 2 > f.size()) return true;  // damaged: no information
      if (f.substr(2, n) == key) return true;
      f.remove_prefix(n + 2);
    }
    return false;
  }
  std::string Name() const override { return name_; }
  std::unique_ptr<filter::FilterGenerator> NewGenerator() const override {
    return std::make_unique<gen>();
  }

  mutable std::atomic<int> calls{0};

 private:
  class gen final : public filter::FilterGenerator {
   public:
    void Add(std::string_view key) override { keys_.emplace_back(key); }
    void Generate(filter::Buffer& b) override {
      // Each key with a 2-byte little-endian length (keys of tests are shorter than 64 KiB).
      for (const auto& k : keys_) {
        b.WriteByte(static_cast<char>(k.size() & 0xff));
        b.WriteByte(static_cast<char>(k.size() >> 8));
        b.Write(k);
      }
      keys_.clear();
    }

   private:
    std::vector<std::string> keys_;
  };
  std::string name_;
};

using kvs = std::vector<std::pair<std::string, std::string>>;

// Builds a table of the entries (sorted, unique) with the options.
inline std::string buildTable(const kvs& entries, const opt::Options* o) {
  storage::StringWriter sink;
  Writer w(&sink, o);
  for (const auto& [k, v] : entries) {
    if (auto err = w.Append(k, v)) return "append failed: " + err.Text();
  }
  if (auto err = w.Close()) return "close failed: " + err.Text();
  return sink.str();
}

// Opens a table held in memory.
inline std::shared_ptr<Reader> openTable(std::string bytes, const opt::Options* o,
                                         std::optional<cache::CacheGetter> c = std::nullopt,
                                         util::BufferPool* pool = nullptr,
                                         memFile** file = nullptr) {
  auto size = static_cast<int64_t>(bytes.size());
  auto f = std::make_unique<memFile>(std::move(bytes));
  if (file) *file = f.get();
  auto [r, err] =
      NewReader(std::move(f), size, storage::FileInfo{storage::FileType::kTable, 7}, c, pool, o);
  return r;
}

// A reader over the bytes of a whole table file (named table 1), ordered by cmp, which must
// outlive it: for tests that look inside a table the engine wrote.
inline Result<std::shared_ptr<Reader>> openTableBytes(const std::string& data,
                                                      const comparer::Comparer& cmp) {
  opt::Options o;
  o.Comparer = std::shared_ptr<const comparer::Comparer>(&cmp, [](const comparer::Comparer*) {});
  return NewReader(std::make_unique<memFile>(data), static_cast<int64_t>(data.size()),
                   storage::FileInfo{storage::FileType::kTable, 1}, std::nullopt, nullptr, &o);
}

}  // namespace leveldb::table::testing
