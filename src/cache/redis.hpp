// One connection to a Redis server, for the hosted configuration's cache.
//
// The connection is a socket on the event loop of its first caller, kept on
// a strand of that loop, so any of the loop's threads may call: the client
// library only reads the replies. Every caller waiting goes out in one
// write (a pipeline, each caller's commands kept together, MULTI/EXEC
// batches whole), the replies are read in order within a bounded time, and
// each caller's result goes back to its executor (run there and then when
// the strand runs on one of that executor's threads, posted otherwise).
// Callers answered from one read mostly ask again at once: what they send
// goes out every few answers, so that the server works on it while the
// others are answered. The event loop never blocks on the server, and every copy of the handle
// shares the one connection, whose commands go out in the order they
// arrive. The connection must not outlive its loop.
//
// Each caller's commands go in an op that is used again: its buffers (the
// commands' bytes, the replies' texts) keep their room from one use to the
// next, so a steady flow of commands allocates nothing, and a GET's text is
// read where the reply put it (`TextReply`).
//
// Commands always travel as separate arguments, never as command text, so a
// key built from request text cannot add words or commands of its own.
//
// A broken connection (the server closed it, a time-out, an I/O error) is
// dropped and made again for a later command; the command that met the
// fault fails, and none is sent twice. After a failed attempt to connect,
// commands fail at once for `reconnect_delay`, so an unreachable server
// costs each caller nothing more than that.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace velk::cache::redis {

struct Options {
  std::chrono::milliseconds connect_timeout{1000};
  // The longest a caller waits for its reply, queueing behind other
  // commands included.
  std::chrono::milliseconds command_timeout{1000};
  std::chrono::milliseconds reconnect_delay{1000};
};

struct Reply {
  enum class Kind { Nil, Integer, Text, Status, Error, Array };
  Kind kind = Kind::Nil;
  std::int64_t integer = 0;
  std::string text;  // Text, Status and Error
  std::vector<Reply> items;
};

using Args = std::vector<std::string>;
// A reply, or the client's error text: a transport failure or an error
// reply of the server ("WRONGTYPE ...").
using Outcome = velk_core::Result<Reply, std::string>;
// The replies of several commands, error replies among them, or the
// transport failure that stopped the exchange.
using Batch = velk_core::Result<std::vector<Reply>, std::string>;

// Where "redis://[[user]:password@]host[:port][/db]" points.
struct Address {
  std::string host;
  int port = 6379;
  std::string username;
  std::string password;
  int db = 0;
};
// None for anything but a usable "redis://" address (the client library has
// no TLS, so "rediss://" is refused rather than sent in clear).
std::optional<Address> parse_url(std::string_view url);

struct Op;
class TextReply;

class Connection {
 public:
  // Never fails: an unusable address makes every command fail.
  explicit Connection(std::string_view url, Options options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::awaitable<Outcome> command(Args args);
  // The text the command answers with; none for any other reply (nil among
  // them), an error reply or a failure.
  boost::asio::awaitable<std::optional<std::string>> text(std::initializer_list<std::string_view> args);
  // GET of `key`, its reply read in place.
  boost::asio::awaitable<TextReply> get(std::string_view key);
  // The commands written at once and their replies read in order.
  boost::asio::awaitable<Batch> pipeline(std::vector<Args> commands);
  // The commands inside MULTI ... EXEC: the replies of the commands, as
  // EXEC gives them, or an error when the transaction did not run.
  boost::asio::awaitable<Batch> transaction(std::vector<Args> commands);
  // A server-side script called by its SHA-1 digest; when the server does
  // not know it, it is loaded and called once more.
  boost::asio::awaitable<Outcome> eval_script(std::string script, std::string sha1, Args keys, Args argv);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The reply to a GET, left where it was read: its text stays in the buffer
// of the op that carried the command until this goes, which keeps the op
// for a later command.
class TextReply {
 public:
  TextReply() = default;
  explicit TextReply(Op* op) : op_(op) {}
  TextReply(TextReply&& o) noexcept : op_(std::exchange(o.op_, nullptr)) {}
  TextReply& operator=(TextReply&& o) noexcept {
    std::swap(op_, o.op_);
    return *this;
  }
  TextReply(const TextReply&) = delete;
  TextReply& operator=(const TextReply&) = delete;
  ~TextReply();

  // The stored text; none for a nil reply, any other kind of reply, an
  // error reply or a failure.
  std::optional<std::string_view> text() const;

 private:
  Op* op_ = nullptr;
};

}  // namespace velk::cache::redis
