#include "core/json.hpp"

#include <cmath>

#include "core/numbers.hpp"

namespace velk_core::json {
namespace {

// Tracks the keys of every open object so that a repeated key is caught; the
// parser itself keeps the last of two equal keys silently.
// Thrown out of the parser as soon as the nesting passes `kMaxDepth`, so a
// long run of brackets is not built first.
struct TooDeep {};

// Tracks the keys of every open object so that a repeated key is caught; the
// parser itself keeps the last of two equal keys silently. Also counts the
// open arrays and objects.
struct DuplicateGuard {
  std::vector<std::vector<std::string>> open;
  std::optional<std::string> repeated;
  std::size_t depth = 0;

  bool operator()(int /*depth*/, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        if (++depth > kMaxDepth) throw TooDeep{};
        open.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        --depth;
        if (!open.empty()) open.pop_back();
        break;
      case Value::parse_event_t::array_start:
        if (++depth > kMaxDepth) throw TooDeep{};
        break;
      case Value::parse_event_t::array_end:
        --depth;
        break;
      case Value::parse_event_t::key: {
        if (open.empty() || repeated) break;
        const auto& key = parsed.get_ref<const std::string&>();
        auto& keys = open.back();
        for (const auto& k : keys) {
          if (k == key) {
            repeated = key;
            break;
          }
        }
        keys.push_back(key);
        break;
      }
      default:
        break;
    }
    return true;
  }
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
  struct Frame {
    typename J::const_iterator at;
    typename J::const_iterator end;
    bool object;
    bool first;
  };
  std::vector<Frame> open;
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

Result<Value, Error> parse(std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return err(Error{"parse error at " + position_of(text, nul) +
                     ": syntax error while parsing value - invalid character NUL (U+0000)"});
  }
  DuplicateGuard guard;
  Value doc;
  try {
    doc = Value::parse(text.begin(), text.end(), std::ref(guard), /*allow_exceptions=*/true);
  } catch (const nlohmann::json::exception& e) {
    return err(Error{strip_exception_prefix(e.what())});
  } catch (const TooDeep&) {
    return err(Error{"parse error: nesting deeper than " + std::to_string(kMaxDepth) + " levels"});
  }
  if (guard.repeated) return err(Error{"duplicate field `" + *guard.repeated + "`"});
  return doc;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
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

Value Codec<double>::to_value(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }
Value Codec<float>::to_value(float v) { return std::isfinite(v) ? Value(static_cast<double>(v)) : Value(nullptr); }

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

Error invalid_type(const Value& value, std::string_view expected) {
  return Error{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

Error out_of_range(const Value& value, std::string_view expected) {
  return Error{"invalid value: " + describe(value) + ", expected " + std::string(expected)};
}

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
