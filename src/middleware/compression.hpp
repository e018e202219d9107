// Compression of answers, negotiated from the request's "accept-encoding".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/web/message.hpp"

namespace velk::compression {

enum class Coding { Identity, Deflate, Gzip, Br, Zstd };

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
bool compressible(const web::Response& response);

// The body in that coding at the codec's default level; none on a codec
// failure (the answer then goes out as it is).
std::optional<std::string> encode(Coding coding, std::string_view body);

// The layer.
boost::asio::awaitable<web::Response> compress(web::Request request, web::Next next);

}  // namespace velk::compression
