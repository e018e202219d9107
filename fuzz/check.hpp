// What every fuzz program shares: the input as text, and a check that names
// the property an input broke and aborts, so that libFuzzer keeps the input
// as a reproducer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace velk::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input split at its first newline: a short head (an address, a content
// type) and the body it goes with.
inline std::pair<std::string_view, std::string_view> head_and_body(std::string_view input) {
  const auto nl = input.find('\n');
  if (nl == std::string_view::npos) return {input, {}};
  return {input.substr(0, nl), input.substr(nl + 1)};
}

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace velk::fuzz

#define VELK_FUZZ_CHECK(cond) \
  do {                         \
    if (!(cond)) ::velk::fuzz::broken(#cond, __FILE__, __LINE__); \
  } while (false)
