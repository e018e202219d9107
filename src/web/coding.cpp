/*
 * Chooses a compression for an answer from what the request accepts, and applies it. Negotiation
 * gathers the request's header values, ranks the codings by q-value and keeps the result in the
 * request. Separate steps tell whether a response is worth compressing, produce the encoded bytes
 * and adjust the headers. Nothing here joins these steps: the caller must pass the same coding to
 * the encoder and to the header change.
 */
#include "src/web/coding.hpp"

#include <array>
#include <cstdint>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "core/ascii.hpp"
#include "core/numbers.hpp"

namespace velk::web::coding {

using velk_core::ascii::iequals;
using velk_core::ascii::trim_blanks;

namespace {

// Brotli's own default (11) costs far too much per answer; 4 keeps most of
// its gain at gzip's speed.
constexpr int kBrotliQuality = 4;
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = kZlibWindowBits + 16;  // zlib's switch for the gzip wrapper
constexpr int kZlibMemLevel = 8;

// q-values have at most three decimals; kept in thousandths. Unreadable
// values count as 0, so a garbled entry never selects a coding.
int parse_q(std::string_view params) {
  int q = 1000;
  while (!params.empty()) {
    auto semicolon = params.find(';');
    std::string_view param = trim_blanks(params.substr(0, semicolon));
    params = semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    auto value = velk_core::numbers::parse_decimal(param.substr(2));
    if (!value || *value < 0 || *value > 1) return 0;
    // Adding 0.5 rounds to the nearest thousandth, since a decimal such as 0.29 may be held
    // slightly below its value and would otherwise be cut to 289.
    q = static_cast<int>(*value * 1000 + 0.5);
  }
  return q;
}

// The window bits alone decide the wrapper: 15 gives the zlib format, which HTTP calls "deflate",
// and 31 gives gzip.
std::optional<std::string> zlib_encode(std::string_view body, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, kZlibMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound is asked after the initialisation because it depends on the settings made there.
  // With that much room a single deflate call can finish the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(body.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Freed before the result is looked at, so that both outcomes release zlib's state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> brotli_encode(std::string_view body) {
  // The variable goes in as the room available and comes back as the length written. Zero means
  // that no bound can be given for this input size.
  std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
  if (size == 0) return std::nullopt;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                             reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> zstd_encode(std::string_view body) {
  std::string out(ZSTD_compressBound(body.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), ZSTD_CLEVEL_DEFAULT);
  // zstd returns a length or an error code in the same integer, so it must be tested before it is
  // used as a size.
  if (ZSTD_isError(size)) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

std::string_view name(Coding coding) {
  switch (coding) {
    case Coding::Deflate: return "deflate";
    case Coding::Gzip: return "gzip";
    case Coding::Br: return "br";
    case Coding::Zstd: return "zstd";
    case Coding::Identity: break;
  }
  return "identity";
}

// "gzip;q=0.5, *;q=0.3" gives gzip 500 and the other three 300, so gzip wins. "gzip, br" gives
// both 1000, and br wins by its earlier place in the list. An empty list names nothing and yields
// Identity.
Coding choose(std::string_view accept_encoding) {
  // In the order that wins between equal q-values.
  constexpr std::array<Coding, 4> kOurs = {Coding::Zstd, Coding::Br, Coding::Gzip, Coding::Deflate};
  std::array<int, 4> q = {-1, -1, -1, -1};  // -1: not named
  int wildcard = -1;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semicolon = item.find(';');
    const std::string token = velk_core::ascii::to_lower(trim_blanks(item.substr(0, semicolon)));
    const int value = semicolon == std::string_view::npos ? 1000 : parse_q(item.substr(semicolon + 1));
    if (token == "*") {
      wildcard = value;
      continue;
    }
    for (std::size_t i = 0; i < kOurs.size(); ++i) {
      // "x-gzip" is the old name of gzip that some clients still send.
      if (token == name(kOurs[i]) || (kOurs[i] == Coding::Gzip && token == "x-gzip")) q[i] = value;
    }
  }
  Coding best = Coding::Identity;
  int best_q = 0;
  for (std::size_t i = 0; i < kOurs.size(); ++i) {
    // A coding's own entry beats the wildcard even when it is 0: in "gzip;q=0, *" gzip stays
    // refused while the others get 1000. With neither, the value is -1.
    const int value = q[i] >= 0 ? q[i] : wildcard;
    // Strictly greater, starting from 0: a refused coding is never chosen, and a tie stays with
    // the earlier one.
    if (value > best_q) {
      best = kOurs[i];
      best_q = value;
    }
  }
  return best;
}

// A streamed response is ruled out before its payload is looked at, and one that already has a
// content coding must not get a second. A missing content type passes as compressible.
bool compressible(const Response& response) {
  if (response.stream) return false;
  if (response.payload().size() < kMinCompressedBytes) return false;
  if (response.has_header("content-encoding")) return false;
  const std::string_view type = response.header("content-type").value_or("");
  const auto starts_with = [type](std::string_view prefix) {
    return type.size() >= prefix.size() && iequals(type.substr(0, prefix.size()), prefix);
  };
  if (starts_with("application/grpc") || starts_with("text/event-stream")) return false;
  // Other image types are left out, as the common ones are already compressed; SVG is text.
  if (starts_with("image/") && !iequals(type, "image/svg+xml")) return false;
  return true;
}

// An empty result means that the encoder failed, and the caller still has the original body.
// Identity returns a plain copy.
std::optional<std::string> encode(Coding coding, std::string_view body) {
  switch (coding) {
    case Coding::Deflate: return zlib_encode(body, kZlibWindowBits);
    case Coding::Gzip: return zlib_encode(body, kGzipWindowBits);
    case Coding::Br: return brotli_encode(body);
    case Coding::Zstd: return zstd_encode(body);
    case Coding::Identity: break;
  }
  return std::string(body);
}

namespace {

Coding read_accepted(const Request& request) {
  // A HEAD answer carries no body to encode.
  if (request.method == "HEAD") return Coding::Identity;
  // The values of every Accept-Encoding header as one list; most requests
  // send one, read where it lies.
  std::optional<std::string_view> first;
  std::string accepted;
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "accept-encoding")) continue;
    if (!first) {
      first = value;
      continue;
    }
    // The joined copy is started only at a second header: "gzip" and "br" become "gzip,br". The
    // comma is added even after an empty first value, so a non-empty copy always means that there
    // were several.
    if (accepted.empty()) accepted = *first;
    accepted += ',';
    accepted += value;
  }
  if (!first) return choose("");
  return accepted.empty() ? choose(*first) : choose(accepted);
}

}  // namespace

// The headers are read at the first call only; a change made to them later does not alter the
// choice.
Coding negotiate(Request& request) {
  if (!request.answer_coding) request.answer_coding = read_accepted(request);
  return *request.answer_coding;
}

void mark_varying(Response& response) { response.add_header("vary", "accept-encoding"); }

// The old content-length counted the bytes before encoding, so it must go. The vary header tells
// caches that the answer depends on the request's accept-encoding.
void mark_coded(Response& response, Coding coding) {
  mark_varying(response);
  response.remove_header("content-length");
  response.set_header("content-encoding", std::string(name(coding)));
}

}  // namespace velk::web::coding
