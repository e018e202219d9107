/*
 * Turns JSON text into a `Value` tree and a tree back into compact text, and words the errors that
 * describe a value which does not fit. Parsing feeds the library's SAX events to a `Builder`,
 * which fills the tree in place and records why it stopped; once the parser returns, those records
 * decide between an error and the document. Writing walks the tree with a stack of iterators and
 * appends to the caller's string. The error texts use the same string and number writers, so a
 * value reads in a message as it does in the output.
 */
#include "core/json.hpp"
#include "core/json_head.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "core/numbers.hpp"

namespace velk_core::json {
namespace {

// Builds the document from the parser's events. Each key is added to its
// object in document order through the object's keyed lookup, which also
// tells a repeated key (the first one met is refused). The nesting is
// counted as it opens, so a long run of brackets is refused before it is
// built.
class Builder {
 public:
  using Object = Value::object_t;

  explicit Builder(Value& root, std::size_t most_root_items = std::numeric_limits<std::size_t>::max())
      : root_(root), most_root_items_(most_root_items) {}

  // Every handler's result tells the parser whether to go on: false ends the reading at that
  // event.
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return put(Value(std::move(v))); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(std::string& k) {
    auto& object = *stack_.back()->get_ptr<Object*>();
    // On a repeated key `emplace` inserts nothing and `at` is the entry already there. The reading
    // goes on and the later value overwrites the earlier one, but `parse_array_head` then refuses
    // the whole document.
    auto [at, added] = object.emplace(std::move(k), nullptr);
    if (!added && !repeated_) repeated_ = at->first;
    // Taken after the insertion, which may move the object's entries; the next event is this key's
    // value, so nothing is added to the object before the slot is used.
    slot_ = &at->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failure_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  // Where the next value goes: the root, the slot of the key just read, or
  // the end of the open array.
  Value* place(Value&& v) {
    // Only the first value of the document finds the stack empty; strict parsing refuses a second
    // one.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = *parent.get_ptr<Value::array_t*>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  // Past the root array's last wanted item the reading stops.
  bool full() const {
    // Only direct items of a root array count, not those nested in them. The test is made before
    // an item is added and is strict, so one item beyond the limit is kept: with a limit of 2,
    // sizes 0, 1 and 2 let an item in, and the fourth is refused. The extra item shows that the
    // array had more.
    return stack_.size() == 1 && stack_.front()->is_array() && stack_.front()->size() > most_root_items_;
  }
  bool put(Value&& v) {
    if (full()) return false;
    place(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    if (full()) return false;
    // `kMaxDepth` containers may be open at once; the next one is refused before it is placed.
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    // The stack needs the address of the stored container, not of the moved-from argument, since
    // its children are added there.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  Value& root_;
  std::size_t most_root_items_;
  // The pointers stay valid because a container grows only while it is the innermost one, when no
  // pointer to one of its children is left here.
  std::vector<Value*> stack_;  // the open arrays and objects, innermost last
  Value* slot_ = nullptr;
  bool too_deep_ = false;
  std::optional<std::string> failure_;
  std::optional<std::string> repeated_;
};

std::string strip_exception_prefix(const char* what) {
  std::string s = what;
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!s.empty() && s.front() == '[') {
    auto close = s.find("] ");
    if (close != std::string::npos) s.erase(0, close + 2);
  }
  return s;
}

template <class J>
void write_scalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::detail::value_t::number_float:
      write_double(out, v.template get<double>());
      break;
    case nlohmann::detail::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      break;
    default:  // null, discarded, binary
      out += "null";
      break;
  }
}

// Without recursion: a value built in code may nest deeper than the stack
// would allow.
template <class J>
void write_any(std::string& out, const J& root) {
  // One open container: its next item, its end, which bracket closes it, and whether a comma is
  // still to be held back.
  struct Frame {
    typename J::const_iterator at;
    typename J::const_iterator end;
    bool object;
    bool first;
  };
  std::vector<Frame> open;
  // Writes a scalar whole, but only the opening bracket of a container; the loop below writes its
  // items and the closing one. An empty array meets its end at once and gives "[]".
  auto begin = [&](const J& v) {
    if (v.is_array() || v.is_object()) {
      out.push_back(v.is_object() ? '{' : '[');
      open.push_back({v.cbegin(), v.cend(), v.is_object(), true});
    } else {
      write_scalar(out, v);
    }
  };
  begin(root);
  while (!open.empty()) {
    Frame& frame = open.back();
    if (frame.at == frame.end) {
      out.push_back(frame.object ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (!frame.first) out.push_back(',');
    frame.first = false;
    // The iterator is copied and the frame advanced before the item is begun, so the walk resumes
    // at the next item once a nested container is closed.
    const auto item = frame.at++;
    if (frame.object) {
      write_string(out, item.key());
      out.push_back(':');
    }
    begin(*item);  // may grow `open`: `frame` is not used after this
  }
}

// Where byte `at` of the text is, the way the parser's messages say it.
std::string position_of(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
}

}  // namespace

Result<Value, Error> parse(std::string_view text) { return parse_array_head(text, std::numeric_limits<std::size_t>::max()); }

Result<Value, Error> parse_array_head(std::string_view text, std::size_t most) {
  // The parser takes a NUL byte for the end of its input, so text after one would be silently
  // ignored. The whole text is searched, even what lies past the last wanted item.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return err(Error{"parse error at " + position_of(text, nul) +
                     ": syntax error while parsing value - invalid character NUL (U+0000)"});
  }
  Value doc;
  Builder builder(doc, most);
  // The returned bool is not used: false may mean a syntax error, too much nesting or simply
  // enough items, and the builder's records tell them apart. After an early stop for enough items,
  // the rest of the text is not checked.
  Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (builder.too_deep()) {
    return err(Error{"parse error: nesting deeper than " + std::to_string(kMaxDepth) + " levels"});
  }
  if (builder.failure()) return err(Error{strip_exception_prefix(builder.failure()->c_str())});
  // Comes last, so a syntax error further on is reported rather than the repeated key.
  if (builder.repeated()) return err(Error{"duplicate field `" + *builder.repeated() + "`"});
  return doc;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Read as unsigned: where char is signed, the bytes of a UTF-8 character would be negative and
  // fall under the 0x20 test. They are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_double(std::string& out, double v) {
  // JSON has no form for infinities or NaN, so they are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  numbers::append_shortest(out, v);
}

void write_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  numbers::append_shortest(out, v);
}

void write(std::string& out, const Value& v) { write_any(out, v); }
void write(std::string& out, const Object& v) { write_any(out, v); }

std::string dump(const Value& v) {
  std::string out;
  write_any(out, v);
  return out;
}

std::string dump(const Object& v) {
  std::string out;
  write_any(out, v);
  return out;
}

// Null is chosen here as in `write_double`, so a tree and text written directly agree on
// non-finite numbers.
Value Codec<double>::to_value(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }
// The tree holds doubles; widening is exact, so 0.1f is kept as about 0.100000001490116.
Value Codec<float>::to_value(float v) { return std::isfinite(v) ? Value(static_cast<double>(v)) : Value(nullptr); }

// Scalars are shown with their value, arrays and objects by kind only, which keeps messages short
// whatever they contain. Both integer types share one wording, so signedness does not show.
std::string describe(const Value& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
      return "null";
    case nlohmann::detail::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::detail::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::detail::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::detail::value_t::number_float: {
      std::string s = "floating point `";
      write_double(s, v.get<double>());
      return s + "`";
    }
    case nlohmann::detail::value_t::string: {
      std::string s = "string ";
      // Quoted and escaped, so a line break in the value cannot split the message.
      write_string(s, v.get_ref<const std::string&>());
      return s;
    }
    case nlohmann::detail::value_t::array:
      return "sequence";
    case nlohmann::detail::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For a value of the wrong kind: 5 where a string is wanted gives "invalid type: integer `5`,
// expected a string" when `expected` is "a string".
Error invalid_type(const Value& value, std::string_view expected) {
  return Error{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

Error out_of_range(const Value& value, std::string_view expected) {
  return Error{"invalid value: " + describe(value) + ", expected " + std::string(expected)};
}

// A single choice is named alone; with a and b the text ends in "expected one of `a`, `b`", in the
// order given.
Error unknown_variant(std::string_view got, const std::vector<std::string_view>& expected) {
  std::string m = "unknown variant `" + std::string(got) + "`, expected ";
  if (expected.size() == 1) {
    m += "`" + std::string(expected[0]) + "`";
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) m += ", ";
      m += "`" + std::string(expected[i]) + "`";
    }
  }
  return Error{m};
}

Error missing_field(std::string_view name) { return Error{"missing field `" + std::string(name) + "`"}; }

Error invalid_length(std::size_t got, std::string_view record, std::size_t fields) {
  return Error{"invalid length " + std::to_string(got) + ", expected struct " + std::string(record) + " with " +
               std::to_string(fields) + " elements"};
}

}  // namespace velk_core::json
