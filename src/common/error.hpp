// The error record every engine returns instead of a result, and the Result type that carries
// either. Expected failures (bad input, bad parameters) travel as values; C++ exceptions are
// reserved for internal faults and allocation failure and are turned into Python exceptions by
// the frame, never let through.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kd {

namespace codes {
inline constexpr std::string_view kInvalidParameter = "DAVIV_INVALID_PARAMETER";
inline constexpr std::string_view kInputData = "DAVIV_INPUT_DATA";
inline constexpr std::string_view kUnknownIndicator = "DAVIV_UNKNOWN_INDICATOR";
inline constexpr std::string_view kUnknownRatio = "DAVIV_UNKNOWN_RATIO";
inline constexpr std::string_view kUnknownFunction = "DAVIV_UNKNOWN_FUNCTION";
}  // namespace codes

struct DavivError {
  std::string code;
  std::string message;

  static DavivError invalid_parameter(std::string msg) {
    return {std::string(codes::kInvalidParameter), std::move(msg)};
  }
  static DavivError input_data(std::string msg) { return {std::string(codes::kInputData), std::move(msg)}; }
  friend bool operator==(const DavivError&, const DavivError&) = default;
};

// A broken invariant of the module itself (a compiled-in document that does not load, a state
// no input can reach). The frame raises it as its BaseException-derived fault.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// E is the error record: DavivError for the engines; the local state and the service client carry
// their own (AuthError).
template <class T, class E = DavivError>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}      // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// For engine steps that either succeed with nothing to return or fail.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace kd
