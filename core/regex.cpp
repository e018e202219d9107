/*
 * Wraps PCRE2: a pattern is compiled into an Impl, and searches run it with match data of their
 * own, then turn the resulting offsets into spans over the caller's subject, which must outlive
 * them. Single searches call PCRE2 directly, while captures_all steps through the subject with
 * for_each_match. Replacement expands a small `$` template from a match's captures. A negative
 * matcher result, be it an error or a plain miss, counts as no match.
 */
#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include "core/ascii.hpp"

namespace velk_core::re {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::vector<std::string> names;  // by group number
  ~Impl() { pcre2_code_free(code); }
};

namespace {

// Frees the match block on every exit path; copying is deleted because two owners would free it
// twice. Created from the pattern, it has room for all its groups.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

Captures to_captures(std::string_view subject, pcre2_match_data* md, const std::vector<std::string>& names) {
  Captures c;
  // Counts the pattern's groups plus the whole match, so a group that took no part still gets an
  // empty slot and indexes equal group numbers.
  const uint32_t n = pcre2_get_ovector_count(md);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  c.groups.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      c.groups.emplace_back(std::nullopt);
    } else {
      Span s{ov[2 * i], ov[2 * i + 1], subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])};
      c.groups.emplace_back(s);
    }
  }
  c.names = names;
  c.names.resize(n);
  return c;
}

// Moves to the next UTF-8 character, since a search may not start inside one: from 0 in "é" it
// gives 2. At the end it returns size + 1, which stops the caller's loop.
std::size_t advance_one(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i + 1;
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Walks the non-overlapping matches of `code` in `subject`, calling `on` with
// the match data of each. An empty match is not repeated at the same place.
template <class On>
void for_each_match(const pcre2_code* code, std::string_view subject, On on) {
  // One block serves the whole walk, so `on` must copy what it needs before returning.
  MatchData data(code);
  std::size_t pos = 0;
  uint32_t options = 0;
  while (pos <= subject.size()) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, options,
                         data.md, nullptr);
    if (rc < 0) {
      if (options != 0) {
        // No non-empty match here: step over one character and retry.
        options = 0;
        pos = advance_one(subject, pos);
        continue;
      }
      break;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    on(data.md);
    pos = ov[1];
    // After an empty match the next try must be non-empty and start right here. With `a*` on "ba":
    // empty at 0, the retry fails, step to 1, "a" from 1 to 2, then empty at 2.
    options = ov[0] == ov[1] ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
}

}  // namespace

std::string_view Captures::str(std::size_t i) const {
  if (i >= groups.size() || !groups[i]) return {};
  return groups[i]->text;
}

std::optional<Span> Captures::named(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return groups[i];
  }
  return std::nullopt;
}

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying or moving the pointer needs the complete Impl. A moved-from
// Regex holds none and must not be searched with.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

Result<Regex, std::string> Regex::compile(std::string_view pattern, std::uint32_t flags) {
  // Unicode properties widen \d, \w and \s beyond ASCII; patterns and subjects are read as UTF-8.
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &errcode, &erroffset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(errcode, buf, sizeof buf);
    return err(std::string(reinterpret_cast<char*>(buf)) + " at offset " + std::to_string(erroffset));
  }
  // JIT is an optimisation only; the interpreter takes over when it is refused.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto impl = std::make_unique<Impl>();
  impl->code = code;
  uint32_t capture_count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  impl->names.resize(capture_count + 1);
  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < name_count; ++i) {
    PCRE2_SPTR entry = table + i * entry_size;
    // An entry opens with its group number, high byte first, so bytes 0 and 3 mean group 3; the
    // name follows.
    const uint32_t group = (static_cast<uint32_t>(entry[0]) << 8) | entry[1];
    if (group < impl->names.size()) impl->names[group] = reinterpret_cast<const char*>(entry + 2);
  }
  return Regex(std::move(impl));
}


// Offsets in the result count from the beginning of `subject`, not from `start`, and lookbehinds
// can see the text before `start`.
std::optional<Span> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  MatchData data(impl_->code);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, data.md,
                       nullptr);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
  return Span{ov[0], ov[1], subject.substr(ov[0], ov[1] - ov[0])};
}

std::optional<Captures> Regex::captures(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  MatchData data(impl_->code);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, data.md,
                       nullptr);
  if (rc < 0) return std::nullopt;
  return to_captures(subject, data.md, impl_->names);
}

std::vector<Captures> Regex::captures_all(std::string_view subject) const {
  std::vector<Captures> out;
  for_each_match(impl_->code, subject,
                 [&](pcre2_match_data* md) { out.push_back(to_captures(subject, md, impl_->names)); });
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all_with(subject, [&](const Captures& c) {
    std::string out;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      char ch = replacement[i];
      if (ch != '$' || i + 1 >= replacement.size()) {
        out.push_back(ch);
        continue;
      }
      char nx = replacement[i + 1];
      if (nx == '$') {
        out.push_back('$');
        ++i;
      } else if (nx == '{') {
        auto close = replacement.find('}', i + 2);
        // Without a closing brace the `$` stays as text and scanning goes on at the brace.
        if (close == std::string_view::npos) {
          out.push_back(ch);
          continue;
        }
        std::string_view ref = replacement.substr(i + 2, close - i - 2);
        bool numeric = !ref.empty() && ref.find_first_not_of("0123456789") == std::string_view::npos;
        if (numeric) {
          out += c.str(static_cast<std::size_t>(std::stoul(std::string(ref))));
        } else if (auto s = c.named(ref)) {
          out += s->text;
        }
        i = close;
      } else if (ascii::is_digit(nx)) {
        std::size_t j = i + 1;
        std::size_t n = 0;
        // Takes as many digits as follow: `$12` is group 12, while `${1}2` is group 1 and then a
        // 2. A group that does not exist adds nothing.
        while (j < replacement.size() && ascii::is_digit(replacement[j])) {
          n = n * 10 + static_cast<std::size_t>(replacement[j] - '0');
          ++j;
        }
        out += c.str(n);
        i = j - 1;
      } else {
        out.push_back(ch);
      }
    }
    return out;
  });
}

// Compiles on first use, once even when several threads arrive together. A pattern that does not
// compile ends the program, so callers need no error path.
const Regex& LazyRegex::get() const {
  std::call_once(once_, [this] {
    auto r = Regex::compile(pattern_, flags_);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", failure_, r.error().c_str());
      std::abort();
    }
    // Lives for the whole program, like the constant it stands for.
    compiled_ = new Regex(std::move(r).value());
  });
  return *compiled_;
}

}  // namespace velk_core::re
