// The common face of the protocol's values that hold one of several alternatives in a
// `value` variant: conversion only from an alternative, and typed access to it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

namespace brevane_protocol {

namespace detail {
// Whether T is exactly one of a variant's alternatives; the tagged values convert only from those.
template <class T, class Variant>
struct is_alternative : std::false_type {};
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <class T, class Variant>
inline constexpr bool is_alternative_v = is_alternative<std::remove_cvref_t<T>, Variant>::value;
}  // namespace detail

// Base of a record `Derived` with a member `value` of type `Derived::Variant`. It holds no
// state, so it never makes two values differ.
template <class Derived>
class VariantAccess {
 public:
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(self().value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&self().value);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&static_cast<Derived&>(*this).value);
  }
  // The alternative's position in the variant.
  std::size_t index() const { return self().value.index(); }

  friend bool operator==(const VariantAccess&, const VariantAccess&) = default;

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace brevane_protocol
