// Fixed-length arrays in the exact JSON writer: a pair as `[first,second]`,
// a tuple as the array of its items, and a record that chooses to be written
// as the array of its field values in declaration order instead of an object:
//
//   template <>
//   struct velk_core::json::Codec<UeHours> : velk_core::json::FieldArrayCodec<UeHours> {};
//
// Reading wants an array of exactly that many items. Include this header
// wherever such a type is written or read.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include "core/json.hpp"

namespace velk_core::json {

namespace detail {

template <class Tuple>
void write_items(std::string& out, const Tuple& items) {
  out.push_back('[');
  bool first = true;
  std::apply(
      [&](const auto&... item) {
        (
            [&] {
              if (!first) out.push_back(',');
              first = false;
              write_value(out, item);
            }(),
            ...);
      },
      items);
  out.push_back(']');
}

template <class Tuple>
Value items_value(const Tuple& items) {
  Value a = Value::array();
  std::apply([&](const auto&... item) { (a.push_back(to_value(item)), ...); }, items);
  return a;
}

template <class Tuple>
bool read_items(const Value& j, Tuple& items, std::string_view name, Error& e) {
  constexpr std::size_t count = std::tuple_size_v<Tuple>;
  if (!j.is_array()) return (e = invalid_type(j, "a sequence"), false);
  if (j.size() != count) return (e = invalid_length(j.size(), name, count), false);
  bool ok = true;
  std::size_t index = 0;
  std::apply([&](auto&... item) { ((ok = ok && read_value(j[index++], item, e)), ...); }, items);
  return ok;
}

}  // namespace detail

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void write(std::string& out, const std::pair<A, B>& v) { detail::write_items(out, std::tie(v.first, v.second)); }
  static Value to_value(const std::pair<A, B>& v) { return detail::items_value(std::tie(v.first, v.second)); }
  static bool read(const Value& j, std::pair<A, B>& out, Error& e) {
    auto items = std::tie(out.first, out.second);
    return detail::read_items(j, items, "a pair", e);
  }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static void write(std::string& out, const std::tuple<Ts...>& v) { detail::write_items(out, v); }
  static Value to_value(const std::tuple<Ts...>& v) { return detail::items_value(v); }
  static bool read(const Value& j, std::tuple<Ts...>& out, Error& e) { return detail::read_items(j, out, "a tuple", e); }
};

// The codec of a record written as the array of its field values.
template <Record T>
struct FieldArrayCodec {
  static auto members(const T& v) {
    return std::apply([&](const auto&... f) { return std::tie(v.*(f.member)...); }, T::json_fields());
  }
  static auto members(T& v) {
    return std::apply([&](const auto&... f) { return std::tie(v.*(f.member)...); }, T::json_fields());
  }
  static void write(std::string& out, const T& v) { detail::write_items(out, members(v)); }
  static Value to_value(const T& v) { return detail::items_value(members(v)); }
  static bool read(const Value& j, T& out, Error& e) {
    auto items = members(out);
    return detail::read_items(j, items, T::json_name, e);
  }
};

}  // namespace velk_core::json
