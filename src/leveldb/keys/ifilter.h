// The user-key filter wrapper.
//
// Tables store internal keys, but a filter given in the options must only ever see user keys
// (so that every version of one user key hits the same filter bits). When the options are
// prepared for a database, the configured filter and every alternative filter are wrapped in an
// iFilter; the table writer and reader work with the wrapped filters only.
//
// A key shorter than the 8-byte trailer (only damaged input makes one) is passed whole, so a
// damaged table never stops the process here; whoever parses its keys reports the corruption.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "leveldb/filter/filter.h"

namespace leveldb {

class iFilter final : public filter::Filter {
 public:
  explicit iFilter(std::shared_ptr<const filter::Filter> f) : f_(std::move(f)) {}

  // The wrapped filter's Contains with the user key of key.
  bool Contains(std::string_view filter, std::string_view key) const override;
  // The wrapped filter's name, unchanged: tables written through the wrapper keep its name.
  std::string Name() const override { return f_->Name(); }
  // The wrapped generator, adding user keys.
  std::unique_ptr<filter::FilterGenerator> NewGenerator() const override;

  const std::shared_ptr<const filter::Filter>& wrapped() const { return f_; }

 private:
  std::shared_ptr<const filter::Filter> f_;
};

// The user key of an internal key, or the key whole when it is shorter than the trailer.
std::string_view ifilterUkey(std::string_view key);

}  // namespace leveldb
