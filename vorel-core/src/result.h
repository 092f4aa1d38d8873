// `Result<T>`: a value or an `Exception`, with the shape of std::expected so that it can
// become an alias of std::expected<T, Exception> once the toolchains allow it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "vorel-core/src/exception.h"
#include "vorel-core/src/panic.h"

namespace vorel_core {

// Marks a value as an error, so that `Expected` can tell the two apart even when the value and
// error types are the same.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Declared early so that `is_expected` can be specialised for it; `and_then` uses that trait to
// reject functions with another return type.
template <class T, class E>
class Expected;

namespace detail {
template <class X>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<Expected<T, E>> : std::true_type {};
}  // namespace detail

// Holds exactly one of a value (variant index 0) or an error (index 1). Access goes by index, not
// by type, so `T` and `E` may be the same type. Discarding a returned result draws a compiler
// warning, since an error could otherwise go unnoticed.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Default construction means success with a default `T`, not an error.
  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Implicit, so a function can simply `return value;`. The two exclusions stop this template from
  // taking over copies and moves of an `Expected`, or from storing an `Unexpected` as a value when
  // `T` could be built from one.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // `G` may differ from `E` as long as `E` can be constructed from it.
  template <class G>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // `value()` panics with the error's text when there is no value. The dereference operators skip
  // that check, and `std::get` then throws `std::bad_variant_access` instead, so test
  // `has_value()` first.
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  // Calling `error()` on a success throws `std::bad_variant_access`.
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    // Copies the held value. The fallback argument is evaluated by the caller even when it is not
    // used.
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // f(T) -> Expected<U, E>
  template <class F>
  auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    static_assert(detail::is_expected<R>::value, "and_then needs a function returning Expected");
    if (has_value()) return std::invoke(std::forward<F>(f), std::get<0>(std::move(v_)));
    // On an error `f` is not called; the error is moved into the result type of `f`, whose error
    // type must be constructible from `E`.
    return R(Unexpected<E>(std::get<1>(std::move(v_))));
  }
  // This overload copies the value or error and leaves the object intact, where the rvalue one
  // moves out of it.
  template <class F>
  auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    static_assert(detail::is_expected<R>::value, "and_then needs a function returning Expected");
    if (has_value()) return std::invoke(std::forward<F>(f), std::get<0>(v_));
    return R(Unexpected<E>(std::get<1>(v_)));
  }

  // f(T) -> U
  template <class F>
  auto transform(F&& f) && {
    using U = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    if (!has_value()) return Expected<U, E>(Unexpected<E>(std::get<1>(std::move(v_))));
    // A void result cannot be passed to a constructor, so `f` runs for its effect and an empty
    // success is returned.
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), std::get<0>(std::move(v_)));
      return Expected<void, E>();
    } else {
      return Expected<U, E>(std::invoke(std::forward<F>(f), std::get<0>(std::move(v_))));
    }
  }
  template <class F>
  auto transform(F&& f) const& {
    using U = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    if (!has_value()) return Expected<U, E>(Unexpected<E>(std::get<1>(v_)));
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), std::get<0>(v_));
      return Expected<void, E>();
    } else {
      return Expected<U, E>(std::invoke(std::forward<F>(f), std::get<0>(v_)));
    }
  }

  // f(E) -> E2
  template <class F>
  auto transform_error(F&& f) && {
    using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    // A value passes through untouched; only the error type in the signature changes from `E` to
    // `G`.
    if (has_value()) return Expected<T, G>(std::get<0>(std::move(v_)));
    return Expected<T, G>(Unexpected<G>(std::invoke(std::forward<F>(f), std::get<1>(std::move(v_)))));
  }

 private:
  void check() const {
    // `panic` throws, so the accessors never reach their `std::get` on an error.
    if (!has_value()) panic("Result::value() on an error: " + error_text(std::get<1>(v_)));
  }
  static std::string error_text(const E& e) {
    // The text is only known for `Exception`; another error type still compiles and prints a fixed
    // word.
    if constexpr (std::is_same_v<E, Exception>) {
      return e.display();
    } else {
      return "(error)";
    }
  }
  // The order matters: the index tests and every `std::get` here rely on 0 being the value and 1
  // the error.
  std::variant<T, E> v_;
};

// Success without a value. A variant cannot hold void, so this form keeps a flag and an optional
// error; the constructors set the error exactly when `ok_` is false.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(const Unexpected<G>& u) : error_(u.error()), ok_(false) {}
  template <class G>
  Expected(Unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {
    if (!ok_) panic("Result::value() on an error: " + text());
  }
  // Does nothing, even on an error; use `value()` for the checked form.
  void operator*() const {}
  // Call only when `has_value()` is false: on success the optional is empty and dereferencing it
  // is undefined behaviour.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

  // `f` takes no argument here, as there is no value to pass on.
  template <class F>
  auto and_then(F&& f) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (ok_) return std::invoke(std::forward<F>(f));
    return R(Unexpected<E>(*error_));
  }
  template <class F>
  auto transform(F&& f) const& {
    using U = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (!ok_) return Expected<U, E>(Unexpected<E>(*error_));
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f));
      return Expected<void, E>();
    } else {
      return Expected<U, E>(std::invoke(std::forward<F>(f)));
    }
  }

 private:
  std::string text() const {
    if constexpr (std::is_same_v<E, Exception>) {
      return error_->display();
    } else {
      return "(error)";
    }
  }
  std::optional<E> error_;
  bool ok_ = true;
};

template <class T>
using Result = Expected<T, Exception>;

// Error result at the caller's position.
inline Unexpected<Exception> fail(std::string message,
                                  SourceLocation location = SourceLocation::current()) {
  // Converts to a `Result` of any value type, so callers need not name the type they return.
  return Unexpected<Exception>(Exception(std::move(message), location));
}

}  // namespace vorel_core

// ZOV_TRY(expr): the value of a Result expression, or return its error from the enclosing
// function (which must return a Result). ZOV_TRY_CTX adds "{context}: " to the message.
#define ZOV_TRY(...)                                                               \
  ({                                                                               \
    auto&& zov_try_result_ = (__VA_ARGS__);                                        \
    if (!zov_try_result_.has_value())                                              \
      return ::vorel_core::Unexpected(std::move(zov_try_result_).error());         \
    std::move(zov_try_result_).value();                                            \
  })

// Both macros are GNU statement expressions, so they need GCC or Clang, and their `return` leaves
// the enclosing function. The expression is evaluated once, but its result is moved from, so a
// named `Result` passed in should not be read afterwards. `ctx_text` is evaluated only on failure,
// so building a message there costs nothing on success.
#define ZOV_TRY_CTX(ctx_text, ...)                                                  \
  ({                                                                               \
    auto&& zov_try_result_ = (__VA_ARGS__);                                        \
    if (!zov_try_result_.has_value())                                              \
      return ::vorel_core::Unexpected(zov_try_result_.error().context(ctx_text));   \
    std::move(zov_try_result_).value();                                            \
  })
