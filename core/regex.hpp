// Regular expressions on PCRE2, Unicode-aware (UTF and UCP: \d, \s, \w and \b
// follow Unicode), JIT-compiled when the machine allows it. A compiled pattern
// is immutable and may be used from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velk_core::re {

// A matched span of the subject.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view text;
};

// Group 0 is the whole match; a group that took no part is absent.
struct Captures {
  std::vector<std::optional<Span>> groups;
  std::vector<std::string> names;  // parallel to groups; empty when unnamed

  const std::optional<Span>& operator[](std::size_t i) const { return groups[i]; }
  std::size_t size() const { return groups.size(); }
  // The text of group `i`, or "" when it took no part.
  std::string_view str(std::size_t i) const;
  std::optional<Span> named(std::string_view name) const;
};

enum Flags : std::uint32_t {
  kNone = 0,
  kCaseless = 1u << 0,
  kDotAll = 1u << 1,
  kMultiline = 1u << 2,
};

class Regex {
 public:
  static Result<Regex, std::string> compile(std::string_view pattern, std::uint32_t flags = kNone);

  std::optional<Span> find(std::string_view subject, std::size_t start = 0) const;
  std::optional<Captures> captures(std::string_view subject, std::size_t start = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<Captures> captures_all(std::string_view subject) const;
  // Replaces every match; "$1", "${1}" and "${name}" in `replacement` insert groups.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // Replaces every match with the text that `with` gives for its captures.
  template <class F>
  std::string replace_all_with(std::string_view subject, F with) const {
    std::string out;
    std::size_t last = 0;
    for (const auto& c : captures_all(subject)) {
      out.append(subject.substr(last, c[0]->start - last));
      out += with(c);
      last = c[0]->end;
    }
    out.append(subject.substr(last));
    return out;
  }

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A pattern of the program, compiled at first use. A pattern that fails to
// compile is a programming error: the program stops with `failure` (by
// default "valid static regex").
class LazyRegex {
 public:
  constexpr explicit LazyRegex(const char* pattern, std::uint32_t flags = kNone,
                               const char* failure = "valid static regex")
      : pattern_(pattern), flags_(flags), failure_(failure) {}
  const Regex& get() const;
  const Regex* operator->() const { return &get(); }
  const Regex& operator*() const { return get(); }

 private:
  const char* pattern_;
  std::uint32_t flags_;
  const char* failure_;
  mutable std::once_flag once_;
  mutable Regex* compiled_ = nullptr;
};

}  // namespace velk_core::re
