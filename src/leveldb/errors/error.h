// The one error type of the engine.
//
// An `Error` is a cheap handle: either none (false in a boolean context) or a shared reference
// to an immutable-by-convention error object whose `Text` builds the message. Shared values
// such as `ErrNotFound()` are created once, on first use, and compared by identity:
//
//   if (err == ErrNotFound()) { ... }
//
// Errors with details derive from `ErrorBase`; callers look inside with `errors::As<T>(err)`.
// Operations that give a value and an error return a `Result<T>`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace leveldb {

// Base of every error object. `Text` is the message shown to users.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Text() const = 0;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<ErrorBase> p) : p_(std::move(p)) {}

  // Makes an error object of type T in place.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }

  // The message; "<nil>" for none.
  std::string Text() const { return p_ ? p_->Text() : std::string("<nil>"); }

  // Identity: two errors are equal when they are the same object (or both none).
  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

  ErrorBase* get() const { return p_.get(); }

 private:
  std::shared_ptr<ErrorBase> p_;
};

// A value together with an error. When `err` is set, `value` is unspecified (usually empty).
template <class T>
struct Result {
  T value{};
  Error err;

  bool ok() const { return !err; }
};

namespace errors {

// A plain error whose message is the given text.
class PlainError : public ErrorBase {
 public:
  explicit PlainError(std::string msg) : msg_(std::move(msg)) {}
  std::string Text() const override { return msg_; }

 private:
  std::string msg_;
};

// A plain error whose message is the text.
Error New(std::string text);

// The error object behind `err` as a T, or nullptr when it is none or of another type.
template <class T>
T* As(const Error& err) {
  return dynamic_cast<T*>(err.get());
}

}  // namespace errors
}  // namespace leveldb
