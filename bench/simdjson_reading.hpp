// The reading of bench/simdjson_reference.hpp on one of simdjson's kernels:
// included once by each file of a kernel (bench/simdjson_reference_*.cpp),
// after it has named it (SIMDJSON_BUILTIN_IMPLEMENTATION).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "bench/simdjson_reference.hpp"

namespace velk::bench::simdjson_reference::SIMDJSON_BUILTIN_IMPLEMENTATION {

namespace {

namespace od = simdjson::ondemand;

// The text copied beside its padding once per read (ours does the same),
// into a parser and a copy each thread keeps, as ours keeps them.
class Reader {
 public:
  // The text is assigned first and the capacity raised after, so the capacity given to iterate
  // covers the text and the padding simdjson may read past its end. The document reads from copy_
  // and parser_, so it and the views taken from it hold only until the next open on this thread.
  // It is returned even when iterate fails: ok() has to be asked before it is used.
  od::document& open(std::string_view text) {
    copy_.assign(text);
    copy_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    ok_ = !parser_.iterate(copy_.data(), text.size(), copy_.capacity()).get(doc_);
    return doc_;
  }
  bool ok() const { return ok_; }

 private:
  od::parser parser_;
  od::document doc_;
  std::string copy_;
  bool ok_ = false;
};

Reader& reader() {
  thread_local Reader r;
  return r;
}

// The fields in any order, every value checked for its type.
bool strings_of(od::value v, std::vector<std::string>& out) {
  // `out` is emptied only once the value has proved to be an array; a wrong item later returns
  // false with the strings before it already in `out`.
  od::array a;
  if (v.get_array().get(a)) return false;
  out.clear();
  for (auto item : a) {
    std::string_view s;
    if (item.get_string().get(s)) return false;
    // Copied, because the view points into the parser's own buffer, which the next read reuses.
    out.emplace_back(s);
  }
  return true;
}

bool event(od::object o, velk_core::models::AgendaEvent& ev) {
  using velk_core::models::AgendaEvent;
  static const std::pair<std::string_view, std::string AgendaEvent::*> texts[] = {
      {"id", &AgendaEvent::id},           {"title", &AgendaEvent::title},
      {"subtitle", &AgendaEvent::subtitle}, {"start", &AgendaEvent::start},
      {"end", &AgendaEvent::end},         {"location", &AgendaEvent::location},
      {"event_type", &AgendaEvent::event_type}, {"color", &AgendaEvent::color},
      {"date", &AgendaEvent::date},       {"moodle_url", &AgendaEvent::moodle_url},
      {"ue_code", &AgendaEvent::ue_code}};
  // Keys are compared with their escapes undone. An unknown key is passed over, a missing one
  // leaves its member as it was, and a text key met twice keeps the last value.
  for (auto field : o) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    if (key == "teachers") {
      if (!strings_of(field.value(), ev.teachers)) return false;
      continue;
    }
    if (key == "learners") {
      if (!strings_of(field.value(), ev.learners)) return false;
      continue;
    }
    for (const auto& [name, member] : texts) {
      if (name != key) continue;
      std::string_view v;
      if (field.value().get_string().get(v)) return false;
      (ev.*member).assign(v);
      break;
    }
  }
  return true;
}

}  // namespace

// `out` is not reset: a field the text lacks keeps the value the caller's record had, and a false
// may leave it partly filled.
bool entry(std::string_view text, Entry& out) {
  auto& doc = reader().open(text);
  if (!reader().ok()) return false;
  od::object o;
  if (doc.get_object().get(o)) return false;
  for (auto field : o) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    if (key == "name") {
      std::string_view v;
      if (field.value().get_string().get(v)) return false;
      out.name.assign(v);
    } else if (key == "floor") {
      std::int64_t v;
      if (field.value().get_int64().get(v)) return false;
      out.floor = static_cast<int>(v);
    } else if (key == "tags") {
      if (!strings_of(field.value(), out.tags)) return false;
    }
  }
  return true;
}

bool week(std::string_view text, Week& out) {
  auto& doc = reader().open(text);
  if (!reader().ok()) return false;
  od::array a;
  if (doc.get_array().get(a)) return false;
  out.clear();
  for (auto item : a) {
    od::object o;
    if (item.get_object().get(o)) return false;
    // Each event is built in place at the end of `out`, so a false leaves the events read so far
    // and the failing one there.
    if (!event(o, out.emplace_back())) return false;
  }
  return true;
}

}  // namespace velk::bench::simdjson_reference::SIMDJSON_BUILTIN_IMPLEMENTATION
