// Strict JSON reading and exact JSON writing for records.
//
// A record declares its JSON form once, as the ordered list of its fields:
//
//   struct SheetUe {
//     std::string label;
//     std::string code;
//     static constexpr std::string_view json_name = "SheetUe";
//     static constexpr auto json_fields() {
//       using velk_core::json::field;
//       return std::tuple{field("label", &SheetUe::label), field("code", &SheetUe::code)};
//     }
//   };
//
// Writing puts every key in declaration order (absent optionals and
// non-finite floats as null, floats in their shortest round-trip text).
// Reading accepts keys in any order, skips unknown keys, and refuses a
// repeated key, a missing required key and a value of the wrong type; a
// record may also be given as an array of its field values in order.
// Objects built on the spot use `Object`, whose keys are kept sorted.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_object.hpp"
#include "core/result.hpp"

namespace velk_core::json {

// A parsed document, object keys in document order (objects built in code:
// in the order their keys were first set), each found by key in constant time.
using Value = nlohmann::basic_json<IndexedMap>;
// An object built on the spot: keys in ascending byte order at every level.
using Object = nlohmann::json;

struct Error {
  std::string message;
};

// Nesting the reader accepts: arrays and objects more than this many levels
// deep are refused, which bounds every later walk of a parsed value.
inline constexpr std::size_t kMaxDepth = 512;

// Parses one JSON document; refuses a key repeated within one object,
// anything after the document, a NUL byte anywhere (never valid JSON, and
// the end of the text for the underlying lexer) and nesting deeper than
// `kMaxDepth`.
Result<Value, Error> parse(std::string_view text);

// The exact writer: compact, strings escaped minimally, floats shortest.
void write(std::string& out, const Value& value);
void write(std::string& out, const Object& value);
std::string dump(const Value& value);
std::string dump(const Object& value);
void write_string(std::string& out, std::string_view text);
void write_double(std::string& out, double value);  // null when not finite
void write_float(std::string& out, float value);

// How a value shows in an error message: `string "x"`, `integer `3``, ...
std::string describe(const Value& value);
Error invalid_type(const Value& value, std::string_view expected);

// ---------------------------------------------------------------------------
// Codecs: one per type; records get theirs from `json_fields()`.

template <class T, class = void>
struct Codec;

template <class T>
concept Record = requires {
  T::json_fields();
  T::json_name;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// A field of a record. `defaulted` fields may be missing on reading (they keep
// the record's default value); `skip` leaves the key out on writing when it
// returns true.
template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  bool defaulted;
  bool (*skip)(const M&) = nullptr;

  constexpr Field or_default() const { return {name, member, true, skip}; }
  constexpr Field skip_if(bool (*pred)(const M&)) const { return {name, member, defaulted, pred}; }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member, is_optional_v<M>, nullptr};
}

template <class M>
bool is_none(const M& v) {
  return !v.has_value();
}
template <class M>
bool is_empty(const M& v) {
  return v.empty();
}

template <class T>
void write_value(std::string& out, const T& v) {
  Codec<T>::write(out, v);
}
template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}
template <class T>
bool read_value(const Value& j, T& out, Error& err) {
  return Codec<T>::read(j, out, err);
}

// Record text, exactly.
template <class T>
std::string to_string(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

template <class T>
Result<T, Error> from_value(const Value& j) {
  T out{};
  Error e;
  if (!Codec<T>::read(j, out, e)) return err(std::move(e));
  return out;
}

// The value read from its text, under exactly the rules of `parse` then
// `from_value`; types whose codecs allow it are filled straight from the
// parser's events (core/json_events.hpp).
template <class T>
Result<T, Error> from_string(std::string_view text);

// --- scalars ---------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr bool reads_events = true;  // mirrored in core/json_events.hpp
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Value to_value(bool v) { return v; }
  static bool read(const Value& j, bool& out, Error& e) {
    if (!j.is_boolean()) return (e = invalid_type(j, "a boolean"), false);
    out = j.get<bool>();
    return true;
  }
};

template <>
struct Codec<std::string> {
  static constexpr bool reads_events = true;  // mirrored in core/json_events.hpp
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static Value to_value(const std::string& v) { return v; }
  static bool read(const Value& j, std::string& out, Error& e) {
    if (!j.is_string()) return (e = invalid_type(j, "a string"), false);
    out = j.get_ref<const std::string&>();
    return true;
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  return "an integer";
}

Error out_of_range(const Value& value, std::string_view expected);

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr bool reads_events = true;  // mirrored in core/json_events.hpp
  static void write(std::string& out, T v) { out += std::to_string(v); }
  static Value to_value(T v) { return v; }
  static bool read(const Value& j, T& out, Error& e) {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return (e = out_of_range(j, integer_name<T>()), false);
      out = static_cast<T>(u);
      return true;
    }
    if (j.is_number_integer()) {
      auto i = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return (e = out_of_range(j, integer_name<T>()), false);
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return (e = out_of_range(j, integer_name<T>()), false);
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return (e = out_of_range(j, integer_name<T>()), false);
      }
      out = static_cast<T>(i);
      return true;
    }
    e = invalid_type(j, integer_name<T>());
    return false;
  }
};

template <>
struct Codec<double> {
  static constexpr bool reads_events = true;  // mirrored in core/json_events.hpp
  static void write(std::string& out, double v) { write_double(out, v); }
  static Value to_value(double v);
  static bool read(const Value& j, double& out, Error& e) {
    if (!j.is_number()) return (e = invalid_type(j, "f64"), false);
    out = j.get<double>();
    return true;
  }
};

template <>
struct Codec<float> {
  static constexpr bool reads_events = true;  // mirrored in core/json_events.hpp
  static void write(std::string& out, float v) { write_float(out, v); }
  static Value to_value(float v);
  static bool read(const Value& j, float& out, Error& e) {
    if (!j.is_number()) return (e = invalid_type(j, "f32"), false);
    out = static_cast<float>(j.get<double>());
    return true;
  }
};

template <>
struct Codec<Value> {
  static void write(std::string& out, const Value& v) { json::write(out, v); }
  static Value to_value(const Value& v) { return v; }
  static bool read(const Value& j, Value& out, Error&) {
    out = j;
    return true;
  }
};

// --- enums written as text -------------------------------------------------
//
// Specialise `EnumText<E>` with `static constexpr std::pair<E, std::string_view>
// items[] = {...};` to give an enum its JSON text.

template <class E>
struct EnumText;

Error unknown_variant(std::string_view got, const std::vector<std::string_view>& expected);

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static constexpr bool reads_events = true;  // mirrored in core/json_events.hpp
  static std::string_view text(E v) {
    for (const auto& [value, name] : EnumText<E>::items) {
      if (value == v) return name;
    }
    return {};
  }
  static void write(std::string& out, E v) { write_string(out, text(v)); }
  static Value to_value(E v) { return std::string(text(v)); }
  static bool read(const Value& j, E& out, Error& e) {
    if (!j.is_string()) return (e = invalid_type(j, "a string"), false);
    const auto& s = j.get_ref<const std::string&>();
    for (const auto& [value, name] : EnumText<E>::items) {
      if (name == s) {
        out = value;
        return true;
      }
    }
    std::vector<std::string_view> names;
    for (const auto& item : EnumText<E>::items) names.push_back(item.second);
    e = unknown_variant(s, names);
    return false;
  }
};

// --- containers ------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool reads_events = true;  // mirrored in core/json_events.hpp
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(nullptr); }
  static bool read(const Value& j, std::optional<T>& out, Error& e) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(j, inner, e)) return false;
    out = std::move(inner);
    return true;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool reads_events = true;  // mirrored in core/json_events.hpp
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      Codec<T>::write(out, item);
    }
    out.push_back(']');
  }
  static Value to_value(const std::vector<T>& v) {
    Value a = Value::array();
    for (const auto& item : v) a.push_back(Codec<T>::to_value(item));
    return a;
  }
  static bool read(const Value& j, std::vector<T>& out, Error& e) {
    if (!j.is_array()) return (e = invalid_type(j, "a sequence"), false);
    out.clear();
    out.reserve(j.size());
    for (const auto& item : j) {
      T v{};
      if (!Codec<T>::read(item, v, e)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr bool reads_events = true;  // mirrored in core/json_events.hpp
  static void write(std::string& out, const std::map<std::string, T>& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      Codec<T>::write(out, v);
    }
    out.push_back('}');
  }
  static Value to_value(const std::map<std::string, T>& m) {
    Value o = Value::object();
    auto& entries = *o.get_ptr<Value::object_t*>();
    entries.reserve(m.size());
    for (const auto& [k, v] : m) entries.emplace(k, Codec<T>::to_value(v));
    return o;
  }
  static bool read(const Value& j, std::map<std::string, T>& out, Error& e) {
    if (!j.is_object()) return (e = invalid_type(j, "a map"), false);
    out.clear();
    for (const auto& [k, item] : j.items()) {
      T v{};
      if (!Codec<T>::read(item, v, e)) return false;
      out.insert_or_assign(k, std::move(v));
    }
    return true;
  }
};

// --- records ---------------------------------------------------------------

Error missing_field(std::string_view name);
Error invalid_length(std::size_t got, std::string_view record, std::size_t fields);

template <Record T>
struct Codec<T> {
  static constexpr bool reads_events = true;  // mirrored in core/json_events.hpp
  static constexpr auto fields = T::json_fields();
  static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;

  static void write(std::string& out, const T& v) {
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.skip && f.skip(v.*(f.member))) return;
                if (!first) out.push_back(',');
                first = false;
                write_string(out, f.name);
                out.push_back(':');
                write_value(out, v.*(f.member));
              }(),
              ...);
        },
        fields);
    out.push_back('}');
  }

  static Value to_value(const T& v) {
    Value o = Value::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.skip && f.skip(v.*(f.member))) return;
                o[std::string(f.name)] = json::to_value(v.*(f.member));
              }(),
              ...);
        },
        fields);
    return o;
  }

  static bool read(const Value& j, T& out, Error& e) {
    if (j.is_array()) return read_array(j, out, e);
    if (!j.is_object()) {
      e = invalid_type(j, std::string("struct ") + std::string(T::json_name));
      return false;
    }
    bool seen[count > 0 ? count : 1] = {};
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      bool ok = true;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (ok && f.name == key) {
                    seen[index] = true;
                    ok = read_value(it.value(), out.*(f.member), e);
                  }
                  ++index;
                }(),
                ...);
          },
          fields);
      if (!ok) return false;
    }
    bool ok = true;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (ok && !seen[index] && !f.defaulted) {
                  e = missing_field(f.name);
                  ok = false;
                }
                ++index;
              }(),
              ...);
        },
        fields);
    return ok;
  }

  static bool read_array(const Value& j, T& out, Error& e) {
    if (j.size() > count) {
      e = invalid_length(j.size(), T::json_name, count);
      return false;
    }
    bool ok = true;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!ok) return;
                if (index < j.size()) {
                  ok = read_value(j[index], out.*(f.member), e);
                } else if (!f.defaulted) {
                  e = invalid_length(j.size(), T::json_name, count);
                  ok = false;
                }
                ++index;
              }(),
              ...);
        },
        fields);
    return ok;
  }
};

}  // namespace velk_core::json

#include "core/json_events.hpp"
