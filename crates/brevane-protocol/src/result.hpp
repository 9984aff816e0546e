// The one error and result type of the code base: an error is a message plus the chain of
// causes beneath it, outermost first; each program prints the chain in its own form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brevane_protocol {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The outermost message: what a command's refusal shows a client.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first; the first is message().
  const std::vector<std::string>& chain() const { return chain_; }
  // The messages beneath the outermost one.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // Adds a cause beneath the innermost message (e.g. the system error behind a failure).
  Error caused_by(std::string cause) && {
    chain_.push_back(std::move(cause));
    return std::move(*this);
  }

  // "outer: cause: cause", the clients' form.
  std::string joined(std::string_view separator = ": ") const {
    std::string text;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i != 0) text.append(separator);
      text.append(chain_[i]);
    }
    return text;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace brevane_protocol

// Returns the error of a Status-valued expression from the enclosing function.
#define BREVANE_TRY(expr)                                        \
  do {                                                           \
    auto brevane_status_ = (expr);                               \
    if (!brevane_status_.ok()) return std::move(brevane_status_).error(); \
  } while (false)

#define BREVANE_CONCAT_INNER_(a, b) a##b
#define BREVANE_CONCAT_(a, b) BREVANE_CONCAT_INNER_(a, b)

// Declares `lhs` from a Result-valued expression, or returns its error.
#define BREVANE_ASSIGN_OR_RETURN(lhs, expr)                                   \
  auto BREVANE_CONCAT_(brevane_result_, __LINE__) = (expr);                   \
  if (!BREVANE_CONCAT_(brevane_result_, __LINE__).ok())                       \
    return std::move(BREVANE_CONCAT_(brevane_result_, __LINE__)).error();     \
  lhs = std::move(BREVANE_CONCAT_(brevane_result_, __LINE__)).value()
