#include "leveldb/keys/ifilter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "leveldb/keys/key.h"

namespace leveldb {
namespace {

// An exact "filter" that lists its keys, recording what the wrapper hands it.
class ListFilter final : public filter::Filter {
 public:
  class Gen final : public filter::FilterGenerator {
   public:
    explicit Gen(std::vector<std::string>* added) : added_(added) {}
    void Add(std::string_view key) override {
      added_->emplace_back(key);
      keys_.emplace_back(key);
    }
    void Generate(filter::Buffer& b) override {
      for (const auto& k : keys_) {
        b.WriteByte(static_cast<char>(k.size()));
        b.Write(k);
      }
      b.WriteByte('\xff');  // at least one byte whenever keys were added
      keys_.clear();
    }

   private:
    std::vector<std::string>* added_;
    std::vector<std::string> keys_;
  };

  bool Contains(std::string_view f, std::string_view key) const override {
    size_t off = 0;
    while (off < f.size() && f[off] != '\xff') {
      size_t n = static_cast<unsigned char>(f[off++]);
      if (f.substr(off, n) == key) return true;
      off += n;
    }
    return false;
  }
  std::string Name() const override { return "test.ListFilter"; }
  std::unique_ptr<filter::FilterGenerator> NewGenerator() const override {
    return std::make_unique<Gen>(&added);
  }
  mutable std::vector<std::string> added;
};

class StringBuffer final : public filter::Buffer {
 public:
  char* Alloc(size_t n) override {
    s.resize(s.size() + n);
    return s.data() + s.size() - n;
  }
  void Write(std::string_view b) override { s.append(b); }
  void WriteByte(char c) override { s.push_back(c); }
  std::string s;
};

// Catches a wrapper that lets internal keys (with trailers) reach the filter, renames it, or
// aborts on a damaged key shorter than a trailer.
TEST(IFilter, FilterSeesUserKeysOnly) {
  auto inner = std::make_shared<ListFilter>();
  iFilter f(inner);
  EXPECT_EQ(f.Name(), "test.ListFilter");
  auto g = f.NewGenerator();
  g->Add(newIkey("apple", 3, kTypeValue).bytes());
  g->Add(newIkey("apple", 9, kTypeDeletion).bytes());
  g->Add(newIkey("pear", 1, kTypeValue).bytes());
  g->Add("short");  // damaged: passed whole
  StringBuffer buf;
  g->Generate(buf);
  EXPECT_EQ(inner->added, (std::vector<std::string>{"apple", "apple", "pear", "short"}));
  EXPECT_TRUE(f.Contains(buf.s, newIkey("apple", 100, kTypeSeek).bytes()));
  EXPECT_TRUE(f.Contains(buf.s, newIkey("pear", 0, kTypeDeletion).bytes()));
  EXPECT_FALSE(f.Contains(buf.s, newIkey("plum", 1, kTypeValue).bytes()));
  EXPECT_TRUE(f.Contains(buf.s, "short"));
}

}  // namespace
}  // namespace leveldb
