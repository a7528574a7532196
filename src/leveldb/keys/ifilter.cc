/*
 * Cuts the 8-byte trailer off keys both when they are added and when they are looked up, so the
 * wrapped filter hashes or compares the same bytes on either side.
 */
#include "leveldb/keys/ifilter.h"

namespace leveldb {
namespace {

class iFilterGenerator final : public filter::FilterGenerator {
 public:
  explicit iFilterGenerator(std::unique_ptr<filter::FilterGenerator> g) : g_(std::move(g)) {}
  void Add(std::string_view key) override { g_->Add(ifilterUkey(key)); }
  void Generate(filter::Buffer& b) override { g_->Generate(b); }

 private:
  std::unique_ptr<filter::FilterGenerator> g_;
};

}  // namespace

std::string_view ifilterUkey(std::string_view key) {
  // Exactly 8 bytes give an empty user key.
  return key.size() >= 8 ? key.substr(0, key.size() - 8) : key;
}

bool iFilter::Contains(std::string_view filter, std::string_view key) const {
  return f_->Contains(filter, ifilterUkey(key));
}

std::unique_ptr<filter::FilterGenerator> iFilter::NewGenerator() const {
  return std::make_unique<iFilterGenerator>(f_->NewGenerator());
}

}  // namespace leveldb
