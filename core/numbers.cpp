/*
 * Converts between text and numbers without accepting partial input or losing precision. The
 * whole-number readers share parse_whole, which differs by type only in its sign and range rules;
 * parse_decimal checks the grammar itself before strtod computes the value. Writing goes through
 * append_float, which takes the shortest digits from std::to_chars and has lay_out choose decimal
 * or exponent notation. Readers report refusal as an empty optional, while the append functions
 * add to the end of the caller's string.
 */
#include "core/numbers.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <type_traits>

#include "core/ascii.hpp"

namespace velk_core::numbers {
namespace {

// The sign is taken off first and the rest must be digits only, so "", "+", "+-5" and " 5" are all
// refused before any conversion. Leading zeros are accepted.
template <class T>
std::optional<T> parse_whole(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    // An unsigned reader takes no minus sign at all, "-0" included.
    if (negative && std::is_unsigned_v<T>) return std::nullopt;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!ascii::is_digit(c)) return std::nullopt;
  }
  if constexpr (std::is_unsigned_v<T>) {
    T value{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return value;
  } else {
    // Read the magnitude unsigned so that the most negative value fits.
    std::uint64_t magnitude{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (negative) {
      if (magnitude > max + 1) return std::nullopt;
      // The minimum is returned by name because its magnitude has no positive counterpart in T.
      // For 32 bits, "-2147483648" has magnitude max + 1 and ends here, while "-2147483649" was
      // refused just above.
      if (magnitude == max + 1) return std::numeric_limits<T>::min();
      return static_cast<T>(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  }
}

// Lays out the shortest scientific digits of `sci` ("d.ddde±xx") the way the
// reference writer does.
void lay_out(std::string& out, std::string_view sci) {
  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  std::size_t e = sci.find('e', pos);
  std::string digits;
  digits.reserve(20);
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 1234.5, sci is "1.2345e+03": digits "12345", exp10 3, kk 4 and k -1, so the point falls
  // after four digits. For 12, "1.2e+01" gives kk 2 and k 0, a whole number written "12.0".
  const int kk = exp10 + 1;  // position of the decimal point
  const int k = kk - length;  // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    // 1e-5 has kk -4, hence four zeros after "0." and then the digit: 0.00001. 1e-6 has kk -5 and
    // falls through to exponent notation.
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

// F stays float or double all the way to std::to_chars, because the shortest digits depend on the
// type: 0.1f gives "0.1", but widened to double first it would need many more digits. The value
// must be finite, since lay_out relies on finding an 'e' in the text.
template <class F>
void append_float(std::string& out, F value) {
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  lay_out(out, std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view t) { return parse_whole<std::int64_t>(t); }
std::optional<std::uint64_t> parse_u64(std::string_view t) { return parse_whole<std::uint64_t>(t); }
std::optional<std::int32_t> parse_i32(std::string_view t) { return parse_whole<std::int32_t>(t); }
std::optional<std::uint32_t> parse_u32(std::string_view t) { return parse_whole<std::uint32_t>(t); }

// The scan settles the grammar first because strtod alone would also take leading blanks,
// hexadecimal, "inf" and "nan". "5." and ".5" pass; ".", "1e" and "1e+" do not.
std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < n && ascii::is_digit(text[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && ascii::is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && ascii::is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // strtod is locale-dependent only for the decimal point; the C locale is
  // never changed by this program.
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // "1e999" overflows to infinity and is refused here; a value too small for a double is not
  // refused and reads as the tiny or zero result strtod gives.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

void append_shortest(std::string& out, double value) { append_float(out, value); }
void append_shortest(std::string& out, float value) { append_float(out, value); }

std::string shortest(double value) {
  std::string s;
  append_shortest(s, value);
  return s;
}
std::string shortest(float value) {
  std::string s;
  append_shortest(s, value);
  return s;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which bound was crossed.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace velk_core::numbers
