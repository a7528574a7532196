/*
 * Runs an installed releaser at most once and guards the slot that holds it.
 */
#include "leveldb/util/releaser.h"

#include "leveldb/errors/errors.h"
#include "leveldb/util/format.h"

namespace leveldb::util {

void BasicReleaser::Release() {
  if (released_) return;
  released_ = true;
  // The local takes ownership, so the releaser is destroyed right after it runs.
  if (auto r = std::move(releaser_)) r->Release();
}

void BasicReleaser::SetReleaser(std::unique_ptr<Releaser> r) {
  if (released_) Fatal(errors::ErrReleased().Text());
  if (releaser_ && r) Fatal(errors::ErrHasReleaser().Text());
  releaser_ = std::move(r);
}

}  // namespace leveldb::util
