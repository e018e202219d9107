// The walk behind `events::fill` on one of simdjson's kernels: simdjson's
// on-demand reader over the text, each value handed to its sink as it is
// met. Included only by the files of the kernels (core/json_kernel_*.cpp),
// each once, after it has named its kernel (SIMDJSON_BUILTIN_IMPLEMENTATION);
// it defines `events::<kernel>::fill_text` (core/json_kernels.hpp).
//
// The on-demand front end is compiled here for that kernel; its stage 1
// is the library's, the one simdjson chooses on this processor as the
// parser is made.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "core/json_kernels.hpp"

namespace velk_core::json::events::SIMDJSON_BUILTIN_IMPLEMENTATION {

namespace {

// A copy of the text with the padding simdjson reads past its end, kept by
// each thread for the next text.
struct PaddedCopy {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;

  const char* of(std::string_view text) {
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > capacity) {
      capacity = std::max(need, 2 * capacity);
      bytes = std::make_unique<char[]>(capacity);
    }
    if (!text.empty()) std::memcpy(bytes.get(), text.data(), text.size());
    std::memset(bytes.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return bytes.get();
  }
};

namespace od = simdjson::ondemand;

// simdjson 3.0 reads a decimal of 19 or more significant digits before its
// exponent wrongly (as zero, or as another number) and says nothing: such a
// number is left to the document path. Integers it reads right, or refuses.
// The token may run past the number.
bool long_decimal(std::string_view token) {
  std::size_t digits = 0;
  bool decimal = false;
  for (const char c : token) {
    if (c >= '1' && c <= '9') {
      ++digits;
    } else if (c == '0') {
      if (digits > 0) ++digits;
    } else if (c == '.' || c == 'e' || c == 'E') {
      decimal = true;
      if (c != '.') break;
    } else if (c != '-') {
      break;
    }
  }
  return decimal && digits > 18;
}

template <class V>
bool number_token(V& v, std::string_view& token) {
  simdjson::simdjson_result<std::string_view> raw = v.raw_json_token();
  return !std::move(raw).get(token);
}

// Unknown keys are kept only to tell a repeat; an object with more of them
// than this is left to the document path, whose key table tells repeats in
// linear time.
constexpr std::size_t kMostLoggedKeys = 32;

class Walk {
 public:
  // The unknown keys of the open objects; they point into the parser's
  // string buffer, which lasts as long as the document.
  explicit Walk(std::vector<std::string_view>& keys) : keys_(keys) { keys_.clear(); }

  template <class V>
  bool value(V& v, Slot s, std::size_t depth) {
    // The commonest slots take one type only: read it straight away, without
    // asking the value its type first. Any other value is refused here, and
    // the document path names the error.
    if (s.sink == kShortcuts.text) {
      std::string_view text;
      if (v.get_string().get(text)) return false;
      return s.sink->string(s.target, text);
    }
    if (s.sink == kShortcuts.texts) {
      if (depth >= kMaxDepth) return false;
      od::array a;
      if (v.get_array().get(a)) return false;
      auto& items = *static_cast<std::vector<std::string>*>(s.target);
      items.clear();
      // Counted first (the parser's index already holds them) so that the
      // items are placed once, not moved at every growth.
      std::size_t count = 0;
      if (a.count_elements().get(count)) return false;
      items.reserve(count);
      for (auto element : a) {
        std::string_view text;
        if (element.get_string().get(text)) return false;
        items.emplace_back(text);
      }
      return true;
    }
    if (s.sink == kShortcuts.int32 || s.sink == kShortcuts.int64 || s.sink == kShortcuts.long64) {
      std::int64_t i;
      if (v.get_int64().get(i)) return false;
      return s.sink->integer(s.target, i);
    }
    od::json_type type;
    if (v.type().get(type)) return false;
    switch (type) {
      case od::json_type::object: {
        od::object o;
        if (v.get_object().get(o)) return false;
        return object(o, s, depth);
      }
      case od::json_type::array: {
        od::array a;
        if (v.get_array().get(a)) return false;
        return array(a, s, depth);
      }
      case od::json_type::string: {
        std::string_view text;
        if (v.get_string().get(text)) return false;
        return !s.sink || s.sink->string(s.target, text);
      }
      case od::json_type::number: {
        std::string_view token;
        if (!number_token(v, token) || long_decimal(token)) return false;
        od::number n;
        if (v.get_number().get(n)) return false;
        // simdjson calls a non-negative integer signed when it fits; the
        // sinks take either kind alike, as the document's `get` does.
        switch (n.get_number_type()) {
          case od::number_type::signed_integer:
            return !s.sink || s.sink->integer(s.target, n.get_int64());
          case od::number_type::unsigned_integer:
            return !s.sink || s.sink->natural(s.target, n.get_uint64());
          case od::number_type::floating_point_number:
            return !s.sink || s.sink->floating(s.target, n.get_double());
        }
        return false;
      }
      case od::json_type::boolean: {
        bool b;
        if (v.get_bool().get(b)) return false;
        return !s.sink || s.sink->boolean(s.target, b);
      }
      case od::json_type::null: {
        bool is_null = false;
        if (v.is_null().get(is_null) || !is_null) return false;
        return !s.sink || s.sink->null(s.target);
      }
    }
    return false;
  }

 private:
  bool object(od::object& o, Slot s, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    Frame f{s.sink, s.target, false};
    if (f.sink && !f.sink->open_object(f)) return false;
    const std::size_t keys_from = keys_.size();
    for (auto member : o) {
      od::field field;
      if (std::move(member).get(field)) return false;
      std::string_view key;
      if (field.unescaped_key().get(key)) return false;
      Slot slot{};
      KeyIs is = KeyIs::Unknown;
      if (f.sink) is = f.sink->key(f, key, slot);
      if (is == KeyIs::Refused) return false;
      if (is == KeyIs::Unknown && !log_key(keys_from, key)) return false;
      od::value inside = field.value();
      if (!value(inside, is == KeyIs::Field ? slot : Slot{}, depth + 1)) return false;
    }
    keys_.resize(keys_from);
    return !f.sink || f.sink->close(f);
  }

  bool array(od::array& a, Slot s, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    Frame f{s.sink, s.target, true};
    if (f.sink && !f.sink->open_array(f)) return false;
    for (auto element : a) {
      od::value item;
      if (std::move(element).get(item)) return false;
      Slot slot{};
      if (f.sink && !f.sink->item(f, slot)) return false;
      ++f.items;
      if (!value(item, slot, depth + 1)) return false;
    }
    return !f.sink || f.sink->close(f);
  }

  bool log_key(std::size_t from, std::string_view key) {
    if (keys_.size() - from >= kMostLoggedKeys) return false;
    for (std::size_t i = from; i < keys_.size(); ++i) {
      if (keys_[i] == key) return false;
    }
    keys_.push_back(key);
    return true;
  }

  std::vector<std::string_view>& keys_;
};

// What each thread keeps from one text to the next: its parser, whose
// buffers grow to the largest text it has read, the padded copy and the key
// log. One thread-local object, reached once per text.
struct Reading {
  od::parser parser;
  PaddedCopy copy;
  std::vector<std::string_view> keys;
};

}  // namespace

bool fill_text(std::string_view text, Slot root) {
  thread_local Reading reading;
  const char* padded = reading.copy.of(text);
  od::document doc;
  if (reading.parser.iterate(padded, text.size(), reading.copy.capacity).get(doc)) return false;
  Walk walk(reading.keys);
  if (!walk.value(doc, root, 0)) return false;
  // Past the last token the document has no location left.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace velk_core::json::events::SIMDJSON_BUILTIN_IMPLEMENTATION
