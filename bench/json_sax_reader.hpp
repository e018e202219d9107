// The record reader as it was before it walked the text with simdjson: the
// same sinks (core/json_events.hpp) driven by nlohmann's SAX events. Kept
// here only as the reference the decode benchmarks compare with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace velk::bench {

namespace events = velk_core::json::events;

// Turns the parser's flat events into calls on sinks: each value first asks place() for its slot,
// and a container also pushes a frame that its end event pops. A false return from an event stops
// the parse. A slot without a sink has its value parsed and dropped.
class SaxReader {
 public:
  explicit SaxReader(events::Slot root) : root_(root) {}

  bool null() {
    events::Slot s;
    return place(s) && (!s.sink || s.sink->null(s.target));
  }
  bool boolean(bool v) {
    events::Slot s;
    return place(s) && (!s.sink || s.sink->boolean(s.target, v));
  }
  bool number_integer(std::int64_t v) {
    events::Slot s;
    return place(s) && (!s.sink || s.sink->integer(s.target, v));
  }
  bool number_unsigned(std::uint64_t v) {
    events::Slot s;
    return place(s) && (!s.sink || s.sink->natural(s.target, v));
  }
  bool number_float(double v, const std::string&) {
    events::Slot s;
    return place(s) && (!s.sink || s.sink->floating(s.target, v));
  }
  bool string(std::string& v) {
    events::Slot s;
    if (!place(s)) return false;
    // The text moved in, as that reader's sinks took it.
    if (s.sink == &events::sink_of<std::string>) return (*static_cast<std::string*>(s.target) = std::move(v), true);
    return !s.sink || s.sink->string(s.target, v);
  }
  // JSON text has no binary values; this is here because the SAX interface requires it.
  bool binary(velk_core::json::Value::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool key(std::string& k) {
    Open& o = frames_.back();
    if (o.frame.sink) {
      const events::KeyIs is = o.frame.sink->key(o.frame, k, o.pending);
      if (is == events::KeyIs::Refused) return false;
      if (is == events::KeyIs::Field) return true;
    }
    // Neither refused nor a field: the empty slot makes the coming value be skipped, whatever its
    // depth.
    o.pending = {};
    return log_key(o, k);
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Bounds the linear search in log_key: an object's 33rd logged key fails the parse.
  static constexpr std::size_t kMostLoggedKeys = 32;
  struct Open {
    events::Frame frame;
    // Where this object's keys begin in the shared keys_: with two logged outside, an inner object
    // starts at 2 and close() cuts back to 2.
    std::size_t keys_from = 0;
    events::Slot pending{};
  };

  // Must run once per value, since in an array it also advances the item count.
  bool place(events::Slot& s) {
    if (frames_.empty()) {
      s = root_;
      return true;
    }
    Open& o = frames_.back();
    if (!o.frame.array) {
      s = o.pending;
      return true;
    }
    const bool ok = !o.frame.sink || o.frame.sink->item(o.frame, s);
    ++o.frame.items;
    if (!o.frame.sink) s = {};
    return ok;
  }
  bool open(bool array) {
    // Checked before place(), so a container nested too deep never reaches a sink.
    if (frames_.size() >= velk_core::json::kMaxDepth) return false;
    events::Slot s;
    if (!place(s)) return false;
    Open o{{s.sink, s.target, array}, keys_.size(), {}};
    // The frame is pushed only once its sink accepts this kind of container; a skipped one is
    // pushed too, to keep ends matched.
    if (o.frame.sink && !(array ? o.frame.sink->open_array(o.frame) : o.frame.sink->open_object(o.frame)))
      return false;
    frames_.push_back(o);
    return true;
  }
  bool close() {
    Open& o = frames_.back();
    const bool ok = !o.frame.sink || o.frame.sink->close(o.frame);
    keys_.resize(o.keys_from);
    frames_.pop_back();
    return ok;
  }
  // Refuses a repeated key among those no sink took as a field; the sink answers for its own
  // fields.
  bool log_key(const Open& o, const std::string& k) {
    if (keys_.size() - o.keys_from >= kMostLoggedKeys) return false;
    for (std::size_t i = o.keys_from; i < keys_.size(); ++i) {
      if (keys_[i] == k) return false;
    }
    keys_.push_back(k);
    return true;
  }

  events::Slot root_;
  std::vector<Open> frames_;
  std::vector<std::string> keys_;
};

// `out` filled from nlohmann's events, as the reader did before.
template <class T>
bool sax_fill(std::string_view text, T& out) {
  // nlohmann's lexer takes a NUL byte for the end of input, so text after one would go unread even
  // in strict mode. On false, `out` may be partly filled.
  if (text.find('\0') != std::string_view::npos) return false;
  SaxReader reader(events::Slot{&events::sink_of<T>, &out});
  return velk_core::json::Value::sax_parse(text.begin(), text.end(), &reader,
                                           nlohmann::detail::input_format_t::json, /*strict=*/true);
}

}  // namespace velk::bench
