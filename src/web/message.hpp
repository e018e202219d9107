// The server's own request and answer types: what handlers and middleware
// see. The HTTP library stays behind the server's source file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velk::web {

namespace coding {
// The content codings of answers, defined with their rules in web/coding.
enum class Coding : std::uint8_t;
}  // namespace coding

using Headers = std::vector<std::pair<std::string, std::string>>;

// Whether a header value is read at all: tabs and bytes 32 to 126 only. A
// line break or another control byte could split a message it is copied
// into, and other bytes have no agreed reading.
bool is_header_text(std::string_view value);

// Reads a request's body into `body` when asked; gives a refusal status
// instead (413 over the limit, 400 malformed, 431 trailers too large) when
// it cannot. The router asks only once every layer has let the request
// through, so a refusal that needs only the head leaves the body unread.
using BodySource = std::function<boost::asio::awaitable<std::optional<int>>(std::string& body)>;

struct Request {
  std::string method;  // "GET"
  std::string target;  // path and query as sent
  std::string path;    // target before '?', still percent-encoded
  std::string query;   // after '?', still encoded; "" when none
  Headers headers;     // in arrival order, names as sent
  std::string body;
  bool body_too_large = false;  // the body was over its route's limit and was not read
  BodySource body_source;       // set by the server while the body is still unread
  std::map<std::string, std::string> params;  // path captures, percent-decoded
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  std::optional<std::string> nonce;  // set by the security-header layer
  // The coding of the answer, negotiated by the first layer or handler that
  // asks and kept for the others (see `coding::negotiate`).
  std::optional<coding::Coding> answer_coding;
  // The signed-in session once the first of the layers and the handler has
  // read it, so that the others take it instead of reading the store again.
  // Set and read only by the request helpers of context/, whose type it
  // holds (unknown on this floor).
  std::shared_ptr<void> session_read;

  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> header_values(std::string_view name) const;
  // Decoded query pairs in order ('+' is a space).
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  std::optional<std::string> query_value(std::string_view name) const;
  std::string_view param(std::string_view name) const;
};

// A body produced piece by piece (event streams): each call gives the next
// piece, or none at the end.
using BodyStream = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// Bytes that outlive every answer carrying them (the compiled-in client
// files and their coded copies): any number of answers send them without a
// copy of their own.
struct SharedBody {
  std::string_view bytes;
  std::shared_ptr<const void> keeper;  // holds `bytes` alive; null for bytes that last as long as the program
  // An open file that holds the same bytes from its start and lives as long
  // as they do, or -1: the server may send from it without copying them.
  int file = -1;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<SharedBody> shared;  // when set, sent in place of `body`, which stays empty
  BodyStream stream;  // when set, sent chunked instead of `body`

  // The bytes the answer sends: the shared ones when set, else `body`.
  std::string_view payload() const { return shared ? shared->bytes : std::string_view(body); }
  // Sends `bytes` as they are, without copying them; `body` is emptied.
  void share_body(std::string_view bytes, std::shared_ptr<const void> keeper = nullptr);
  // Gives the answer its own bytes in place of any shared ones.
  void own_body(std::string bytes);

  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every header of that name with one value.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string name, std::string value);
  void remove_header(std::string_view name);
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

Response status_only(int status);  // empty body
Response text(int status, std::string body);         // text/plain; charset=utf-8
Response html(std::string body);                     // text/html; charset=utf-8
Response json_text(int status, std::string body);    // application/json

// A route's handler: it owns its request, moved into it (a handler that
// takes it by value moves it once, and nothing on the way moves it again).
using Handler = std::function<boost::asio::awaitable<Response>(Request&&)>;
// A step of the layer chain around the router. The request stays with its
// owner (the server's connection, for the request's whole life) and is
// passed down by reference: each step awaits the next one before it ends,
// so the reference outlives every use inside the chain. A step that keeps
// anything of the request past that await (a spawned task, a stored
// callback, a body stream) keeps its own copy. A step outlives the answers
// of its calls: the chain is built once, with the server's application.
using Next = std::function<boost::asio::awaitable<Response>(Request&)>;
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, Next)>;

}  // namespace velk::web
