// std::expected and std::unexpected for the fuzz build only: clang 14 cannot
// compile libstdc++ 12's <expected> (it needs conditionally trivial special
// members), so this small stand-in is force-included there instead. It holds
// just what the engine uses; the real build never sees it.
#pragma once
#include <version>

#if !defined(__cpp_lib_expected)
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // The constraint leaves copies and moves of an unexpected to its own copy and move constructors;
  // this forwarding one would otherwise win for a non-const lvalue.
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// E cannot be deduced through the forwarding constructor, so this guide makes
// unexpected(std::string("x")) an unexpected of std::string.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T>
inline constexpr bool is_unexpected_v = false;
template <class E>
inline constexpr bool is_unexpected_v<unexpected<E>> = true;

// Holds the value at variant index 0 or the error at index 1. Constructors pick by index, not by
// type, so T and E may both be std::string without ambiguity.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() : v_(in_place_index<0>) {}
  // Implicit, so a function can return a plain value. The constraint turns away expected and
  // unexpected arguments, which a T with a permissive constructor would otherwise swallow as
  // values.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_unexpected_v<remove_cvref_t<U>> &&
             is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  // std::get checks the index: reading the value of a failed result, or the error of a good one,
  // throws bad_variant_access.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  variant<T, E> v_;
};

// With no value to store, a flag marks success and E must be default-constructible. Calling
// error() on success yields that default E instead of throwing as the primary template does.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : ok_(false), e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : ok_(false), e_(std::move(u).error()) {}

  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  constexpr void operator*() const {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }

 private:
  bool ok_ = true;
  E e_{};
};

}  // namespace std
#endif
