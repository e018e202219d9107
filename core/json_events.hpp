// Reading a record straight from the text, without a document: simdjson's
// on-demand reader walks the text (core/json_walk.hpp, built for each
// kernel by core/json_kernel_*.cpp, the only files with core/json_events.cpp
// that include simdjson) and hands each value to the sink of the type it
// fills.
//
// The reader knows only success: it fills the value as it meets each token,
// and stops at the first thing it would not take (a syntax error, a
// repeated key, a value of the wrong type, a missing field, nesting past
// `kMaxDepth`, a NUL byte, a wide skipped object, a number or a text
// simdjson reads differently from the document path). `from_string` then
// reads the text once more through `parse`, whose document path gives the
// exact error, so both paths agree on every text: what this reader accepts,
// the document path accepts with the same value.
//
// Only the codecs of this library that mark themselves `reads_events` are
// mirrored here; a type with a codec of its own anywhere inside is read
// through the document.
//
// Included by core/json.hpp, after the codecs it mirrors.
#pragma once

#include <array>
#include <cstddef>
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

#include "core/json.hpp"

namespace velk_core::json::events {

struct Sink;

// Where the next value goes; no sink means it is skipped (an unknown key's
// value), though still read whole: checked as the document path checks it.
struct Slot {
  const Sink* sink = nullptr;
  void* target = nullptr;
};

// An open array or object.
struct Frame {
  const Sink* sink = nullptr;  // none: inside a skipped value
  void* target = nullptr;
  bool array = false;
  std::uint64_t seen = 0;     // a record's fields met so far, one bit each
  std::size_t items = 0;      // an array's items so far
  std::size_t next = 0;       // a record's field looked for first: the one after the last met
};

enum class KeyIs { Field, Unknown, Refused };

// How to fill one type; every entry refuses what the type does not take.
struct Sink {
  bool (*null)(void*);
  bool (*boolean)(void*, bool);
  bool (*integer)(void*, std::int64_t);
  bool (*natural)(void*, std::uint64_t);
  bool (*floating)(void*, double);
  bool (*string)(void*, std::string_view);
  // Opening may retarget the frame (an optional: the value it now holds).
  bool (*open_object)(Frame&);
  bool (*open_array)(Frame&);
  KeyIs (*key)(Frame&, std::string_view, Slot&);
  bool (*item)(Frame&, Slot&);
  bool (*close)(Frame&);
};

struct Refuse {
  static bool null(void*) { return false; }
  static bool boolean(void*, bool) { return false; }
  static bool integer(void*, std::int64_t) { return false; }
  static bool natural(void*, std::uint64_t) { return false; }
  static bool floating(void*, double) { return false; }
  static bool string(void*, std::string_view) { return false; }
  static bool open_object(Frame&) { return false; }
  static bool open_array(Frame&) { return false; }
  static KeyIs key(Frame&, std::string_view, Slot&) { return KeyIs::Refused; }
  static bool item(Frame&, Slot&) { return false; }
  static bool close(Frame&) { return true; }
};

template <class T, class = void>
struct Fill;

// Whether T and everything inside it is read here.
template <class T>
consteval bool fills() {
  if constexpr (requires { Codec<T>::reads_events; }) {
    return Fill<T>::eligible;
  } else {
    return false;
  }
}

// The table of a filler: `Fill<T>`, or one of a codec's own (a type whose
// codec is written by hand may mirror it with fillers of its own).
template <class F>
inline constexpr Sink sink_with{&F::null,       &F::boolean, &F::integer, &F::natural, &F::floating, &F::string,
                                &F::open_object, &F::open_array, &F::key, &F::item,    &F::close};
template <class T>
inline constexpr Sink sink_of = sink_with<Fill<T>>;

template <class T>
T& as(void* target) {
  return *static_cast<T*>(target);
}

// --- scalars, as their codecs read them --------------------------------------

template <>
struct Fill<bool> : Refuse {
  static constexpr bool eligible = true;
  static bool boolean(void* t, bool v) { return (as<bool>(t) = v, true); }
};

template <>
struct Fill<std::string> : Refuse {
  static constexpr bool eligible = true;
  static bool string(void* t, std::string_view v) { return (as<std::string>(t).assign(v), true); }
};

template <class T>
struct Fill<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> : Refuse {
  static constexpr bool eligible = true;
  static bool natural(void* t, std::uint64_t u) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    return (as<T>(t) = static_cast<T>(u), true);
  }
  static bool integer(void* t, std::int64_t i) {
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return false;
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return false;
    }
    return (as<T>(t) = static_cast<T>(i), true);
  }
};

// A number of any kind, converted as the document's `get<double>` does; a
// float goes through double first, as its codec reads it.
template <class F>
struct FillFloating : Refuse {
  static constexpr bool eligible = true;
  static bool integer(void* t, std::int64_t i) { return (as<F>(t) = static_cast<F>(static_cast<double>(i)), true); }
  static bool natural(void* t, std::uint64_t u) { return (as<F>(t) = static_cast<F>(static_cast<double>(u)), true); }
  static bool floating(void* t, double d) { return (as<F>(t) = static_cast<F>(d), true); }
};
template <>
struct Fill<double> : FillFloating<double> {};
template <>
struct Fill<float> : FillFloating<float> {};

template <class E>
struct Fill<E, std::enable_if_t<std::is_enum_v<E>>> : Refuse {
  static constexpr bool eligible = true;
  static bool string(void* t, std::string_view s) {
    for (const auto& [value, name] : EnumText<E>::items) {
      if (name == s) return (as<E>(t) = value, true);
    }
    return false;
  }
};

// --- containers ----------------------------------------------------------------

template <class T>
struct Fill<std::optional<T>> {
  static constexpr bool eligible = fills<T>();
  using O = std::optional<T>;
  static T* held(void* t) { return &as<O>(t).emplace(); }

  static bool null(void* t) { return (as<O>(t).reset(), true); }
  static bool boolean(void* t, bool v) { return sink_of<T>.boolean(held(t), v); }
  static bool integer(void* t, std::int64_t v) { return sink_of<T>.integer(held(t), v); }
  static bool natural(void* t, std::uint64_t v) { return sink_of<T>.natural(held(t), v); }
  static bool floating(void* t, double v) { return sink_of<T>.floating(held(t), v); }
  static bool string(void* t, std::string_view v) { return sink_of<T>.string(held(t), v); }
  static bool open_object(Frame& f) { return retarget(f), sink_of<T>.open_object(f); }
  static bool open_array(Frame& f) { return retarget(f), sink_of<T>.open_array(f); }
  // The frame is the held value's once opened.
  static KeyIs key(Frame&, std::string_view, Slot&) { return KeyIs::Refused; }
  static bool item(Frame&, Slot&) { return false; }
  static bool close(Frame&) { return false; }

  static void retarget(Frame& f) {
    f.target = held(f.target);
    f.sink = &sink_of<T>;
  }
};

template <class T>
struct Fill<std::vector<T>> : Refuse {
  static constexpr bool eligible = fills<T>();
  static bool open_array(Frame& f) { return (as<std::vector<T>>(f.target).clear(), true); }
  static bool item(Frame& f, Slot& s) {
    auto& items = as<std::vector<T>>(f.target);
    s = {&sink_of<T>, &items.emplace_back()};
    return true;
  }
};

template <class T>
struct Fill<std::map<std::string, T>> : Refuse {
  static constexpr bool eligible = fills<T>();
  using M = std::map<std::string, T>;
  static bool open_object(Frame& f) { return (as<M>(f.target).clear(), true); }
  static KeyIs key(Frame& f, std::string_view k, Slot& s) {
    auto [at, added] = as<M>(f.target).try_emplace(std::string(k));
    if (!added) return KeyIs::Refused;
    s = {&sink_of<T>, &at->second};
    return KeyIs::Field;
  }
};

// --- records -------------------------------------------------------------------

template <class T, std::size_t... I>
consteval bool members_fill(std::index_sequence<I...>) {
  constexpr auto fields = T::json_fields();
  return (fills<std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(fields).member))>>() && ...);
}

template <std::size_t N>
consteval bool names_differ(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

// The walk of a record's keys over its field names (`slot(i, target)` the
// slot of the i-th): a name's slot the first time, a repeat refused, any
// other name skipped.
// The names are tried from the one after the last met: a record written
// by its codec has its fields in order, each then found at the first try.
template <class Names, class SlotOf>
KeyIs named_field(Frame& f, const Names& names, std::string_view k, Slot& s, SlotOf slot) {
  const std::size_t count = std::size(names);
  for (std::size_t tried = 0, i = f.next < count ? f.next : 0; tried < count; ++tried, i = i + 1 < count ? i + 1 : 0) {
    if (names[i] != k) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (f.seen & bit) return KeyIs::Refused;
    f.seen |= bit;
    f.next = i + 1;
    s = slot(i, f.target);
    return KeyIs::Field;
  }
  return KeyIs::Unknown;
}

// The same record as an array of its field values in order: the next
// field's slot, none past the last.
template <class SlotOf>
bool next_field(Frame& f, std::size_t count, Slot& s, SlotOf slot) {
  if (f.items >= count) return false;
  s = slot(f.items, f.target);
  return true;
}

template <Record T>
struct Fill<T> : Refuse {
  static constexpr auto fields = T::json_fields();
  static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;

  static constexpr auto names =
      std::apply([](const auto&... f) { return std::array<std::string_view, count>{f.name...}; }, fields);
  // The fields that must be given, one bit each.
  static constexpr std::uint64_t required = std::apply(
      [](const auto&... f) {
        std::uint64_t bits = 0;
        std::size_t i = 0;
        ((bits |= f.defaulted || i >= 64 ? 0 : std::uint64_t{1} << i, ++i), ...);
        return bits;
      },
      fields);
  static constexpr bool eligible =
      count <= 64 && names_differ(names) && members_fill<T>(std::make_index_sequence<count>{});

  template <std::size_t I>
  static Slot slot_at(void* t) {
    auto& member = as<T>(t).*(std::get<I>(fields).member);
    return {&sink_of<std::remove_cvref_t<decltype(member)>>, &member};
  }
  // Built only for a record that is read here: a member without a sink
  // must not be named.
  // Direct code for each field, not a call through a table: the walk asks
  // for one slot per value, a different field each time.
  static Slot slot(std::size_t i, void* t) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      Slot s{};
      (void)((i == I && (s = slot_at<I>(t), true)) || ...);
      return s;
    }(std::make_index_sequence<count>{});
  }

  static bool open_object(Frame& f) { return (f.seen = 0, true); }
  static KeyIs key(Frame& f, std::string_view k, Slot& s) { return named_field(f, names, k, s, &slot); }
  // The array form: the field values in order, the defaulted ones at the
  // end may be left out.
  static bool open_array(Frame&) { return true; }
  static bool item(Frame& f, Slot& s) { return next_field(f, count, s, &slot); }
  static bool close(Frame& f) {
    if (!f.array) return (f.seen & required) == required;
    return f.items >= count || (required >> f.items) == 0;
  }
};

// --- the walk over the text ---------------------------------------------------

// The kernels of simdjson the walk is built for: its AVX2 one, and the
// fallback any processor of the architecture runs. Both fill the same
// values and refuse the same texts.
enum class Kernel { Fallback, Haswell };

// The kernel `fill` walks with, chosen once per process as simdjson
// chooses its own stage 1 on this processor (SIMDJSON_FORCE_IMPLEMENTATION
// may name another, "fallback" among them).
Kernel kernel();

// Whether this processor runs `kernel`.
bool runs(Kernel kernel);

// Fills the value behind `root` from the text with simdjson's on-demand
// reader (core/json_events.cpp), on the chosen kernel or on the one named
// (the fallback when this processor does not run it); false for anything
// the document path must judge, the value then partly filled.
bool fill_root(std::string_view text, Slot root);
bool fill_root(std::string_view text, Slot root, Kernel kernel);

// Fills `out` from the text; false for anything the document path must
// judge (`out` is then partly filled and not to be used).
template <class T>
bool fill(std::string_view text, T& out) {
  static_assert(fills<T>());
  return fill_root(text, Slot{&sink_of<T>, &out});
}
template <class T>
bool fill(std::string_view text, T& out, Kernel kernel) {
  static_assert(fills<T>());
  return fill_root(text, Slot{&sink_of<T>, &out}, kernel);
}

}  // namespace velk_core::json::events

namespace velk_core::json {

template <class T>
Result<T, Error> from_string(std::string_view text) {
  if constexpr (events::fills<T>()) {
    // Filled where the result holds it: returned without a move.
    Result<T, Error> out{T{}};
    if (events::fill(text, *out)) return out;
  }
  auto doc = parse(text);
  if (!doc) return err(std::move(doc).error());
  return from_value<T>(*doc);
}

}  // namespace velk_core::json
