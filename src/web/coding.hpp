// Content codings of answers: the codings the server offers, the one a
// request's "accept-encoding" prefers, which answers are worth coding, the
// encoders, and the headers of a coded answer. The compression layer and the
// handlers that keep coded copies of their bodies share them, so both code
// an answer alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/web/message.hpp"

namespace velk::web::coding {

enum class Coding : std::uint8_t { Identity, Deflate, Gzip, Br, Zstd };

// Answers shorter than this gain nothing from a coding.
inline constexpr std::size_t kMinCompressedBytes = 32;

// The content-coding token: "identity", "deflate", "gzip", "br", "zstd".
std::string_view name(Coding coding);

// The client's most preferred coding among ours, by q-value; "*" stands for
// every coding not named. Equal preferences rank zstd, br, gzip, deflate.
// Identity when nothing acceptable is offered (or nothing at all).
Coding choose(std::string_view accept_encoding);

// Whether an answer is worth compressing: a whole body of at least 32 bytes
// not already coded, and not an event stream, a gRPC body or an image other
// than SVG (already compressed, or must reach the client unbuffered).
bool compressible(const Response& response);

// The body in that coding at the codec's default level; none on a codec
// failure (the answer then goes out as it is).
std::optional<std::string> encode(Coding coding, std::string_view body);

// The coding a request's answer goes out in: `choose` over every
// "accept-encoding" value; identity for HEAD. Read from the headers on the
// first call and kept in `request.answer_coding`, so the compression layer
// and a handler that holds coded copies agree, for one reading.
Coding negotiate(Request& request);

// "vary: accept-encoding", which every answer that could have been coded
// carries, coded or not: caches must keep one copy per coding.
void mark_varying(Response& response);

// Gives an answer worth compressing the headers of one sent in `coding`
// (not identity), its body already coded: "vary", "content-encoding", no
// "content-length". The compression layer leaves an answer so marked as it
// is, so a handler holding coded copies of a body answers exactly as the
// layer would.
void mark_coded(Response& response, Coding coding);

}  // namespace velk::web::coding
