// The release protocol.
//
// Objects that pin resources (iterators, cache handles, snapshots, the storage lock) are
// released exactly once by whoever received them. A `Releaser` is the thing run at that
// moment; `BasicReleaser` is the base part that iterators embed to hold an installed releaser
// and a released flag.
#pragma once

#include <memory>

#include "leveldb/errors/errors.h"

namespace leveldb::util {

// The errors of the release protocol; the very same values as errors::ErrReleased() and
// errors::ErrHasReleaser().
inline const Error& ErrReleased() { return errors::ErrReleased(); }        // "...already relesed"
inline const Error& ErrHasReleaser() { return errors::ErrHasReleaser(); }  // "...already defined"

class Releaser {
 public:
  virtual ~Releaser() = default;
  virtual void Release() = 0;
};

// A releaser that does nothing.
class NoopReleaser final : public Releaser {
 public:
  void Release() override {}
};

// Runs a callable once, on `Release` (or, if never released, not at all).
template <class F>
class FuncReleaser final : public Releaser {
 public:
  explicit FuncReleaser(F f) : f_(std::move(f)) {}
  void Release() override {
    if (!done_) {
      done_ = true;
      f_();
    }
  }

 private:
  F f_;
  bool done_ = false;
};

template <class F>
std::unique_ptr<Releaser> MakeReleaser(F f) {
  return std::make_unique<FuncReleaser<F>>(std::move(f));
}

// Base part of releasable objects. Not thread-safe: the owner serialises access.
class BasicReleaser {
 public:
  virtual ~BasicReleaser() = default;

  bool Released() const { return released_; }

  // Marks the object released, then runs the installed releaser (if any) once. The flag is
  // set first, so a releaser that re-enters does not recurse. A second call does nothing.
  void Release();

  // Installs r (absent clears the slot). Fatal on a released object, and when a releaser is
  // already installed and r is present.
  void SetReleaser(std::unique_ptr<Releaser> r);

 private:
  std::unique_ptr<Releaser> releaser_;
  bool released_ = false;
};

}  // namespace leveldb::util
