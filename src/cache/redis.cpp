#include "src/cache/redis.hpp"

#include <poll.h>

#include <thread>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <hiredis/hiredis.h>

#include "core/numbers.hpp"

namespace velk::cache::redis {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::optional<Address> parse_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "redis") return std::nullopt;
  Address a;
  a.host = parsed->host_address();
  if (a.host.empty()) return std::nullopt;
  if (parsed->has_port()) {
    auto port = velk_core::numbers::parse_u32(parsed->port());
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    a.port = static_cast<int>(*port);
  }
  if (parsed->has_userinfo()) {
    a.username = parsed->user();
    a.password = parsed->password();
  }
  std::string_view path = parsed->encoded_path();
  if (!path.empty() && path != "/") {
    auto db = velk_core::numbers::parse_u32(path.substr(1));
    if (!db || path.substr(1).starts_with('+') || *db > 1'000'000) return std::nullopt;
    a.db = static_cast<int>(*db);
  }
  return a;
}

namespace {

timeval timeval_of(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms.count() % 1000) * 1000);
  return tv;
}

Reply convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.kind = r.type == REDIS_REPLY_STRING   ? Reply::Kind::Text
                 : r.type == REDIS_REPLY_STATUS ? Reply::Kind::Status
                                                : Reply::Kind::Error;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.items.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.items.push_back(convert(*r.element[i]));
      break;
    default:
      break;
  }
  return out;
}

struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};

}  // namespace

// Touched by the worker thread only, apart from construction and the join.
struct Connection::State {
  std::optional<Address> address;
  Options options;
  redisContext* ctx = nullptr;
  Clock::time_point retry_after{};
  std::string last_error;  // why the last attempt to connect failed

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
  std::thread worker;

  ~State() {
    if (ctx) redisFree(ctx);
  }

  void drop(bool back_off) {
    if (ctx) redisFree(ctx);
    ctx = nullptr;
    if (back_off) retry_after = Clock::now() + options.reconnect_delay;
  }

  void give_up(std::string error) {
    last_error = std::move(error);
    drop(true);
  }

  // A connection the server has closed while idle shows as readable: with
  // no reply owed, anything to read means it is gone. Found before sending,
  // it is made again without costing the command.
  bool still_open() const {
    pollfd p{ctx->fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  velk_core::Status<std::string> connect() {
    if (!address) return velk_core::err(std::string("unusable redis address"));
    if (ctx && ctx->err == 0 && still_open()) return velk_core::Unit{};
    drop(false);
    if (Clock::now() < retry_after) return velk_core::err(last_error);
    ctx = redisConnectWithTimeout(address->host.c_str(), address->port, timeval_of(options.connect_timeout));
    if (!ctx || ctx->err) {
      std::string error = ctx ? ctx->errstr : "cannot allocate redis context";
      give_up(error);
      return velk_core::err(std::move(error));
    }
    redisSetTimeout(ctx, timeval_of(options.command_timeout));
    std::vector<Args> hello;
    if (!address->password.empty()) {
      if (address->username.empty()) hello.push_back({"AUTH", address->password});
      else hello.push_back({"AUTH", address->username, address->password});
    }
    if (address->db != 0) hello.push_back({"SELECT", std::to_string(address->db)});
    if (hello.empty()) return velk_core::Unit{};
    auto replies = exchange_on_open(hello);
    if (!replies) return velk_core::err(replies.error());
    for (const auto& r : *replies) {
      if (r.kind == Reply::Kind::Error) {
        give_up(r.text);
        return velk_core::err(r.text);
      }
    }
    return velk_core::Unit{};
  }

  Batch exchange_on_open(const std::vector<Args>& commands) {
    for (const auto& args : commands) {
      std::vector<const char*> argv;
      std::vector<std::size_t> lens;
      for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      if (commands.size() == 1) {
        // The common case: one command, one round trip.
        std::unique_ptr<void, ReplyFree> raw(
            redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()));
        if (!raw) return fail();
        return std::vector<Reply>{convert(*static_cast<redisReply*>(raw.get()))};
      }
      if (redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
        return fail();
      }
    }
    std::vector<Reply> replies;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(ctx, &raw) != REDIS_OK || !raw) return fail();
      std::unique_ptr<void, ReplyFree> owned(raw);
      replies.push_back(convert(*static_cast<redisReply*>(raw)));
    }
    return replies;
  }

  Batch fail() {
    std::string error = ctx && ctx->err ? ctx->errstr : "redis connection failed";
    if (error.empty()) error = "redis connection failed";
    give_up(error);
    return velk_core::err(std::move(error));
  }

  Batch exchange(const std::vector<Args>& commands, Clock::time_point queued) {
    // A caller that waited its whole time behind other commands is answered
    // at once rather than made to wait once more.
    if (Clock::now() - queued > options.command_timeout) {
      return velk_core::err(std::string("timed out waiting for the redis connection"));
    }
    auto ready = connect();
    if (!ready) return velk_core::err(ready.error());
    return exchange_on_open(commands);
  }
};

namespace {

// Runs `work` on the worker thread and resumes the caller on its own
// executor with the result. The caller's executor is kept busy meanwhile,
// so its loop does not end while the reply is awaited.
template <class T, class Work>
asio::awaitable<T> on_worker(Connection::State* state, Work work) {
  auto caller = co_await asio::this_coro::executor;
  auto initiate = [state, caller](auto handler, Work job) {
    auto busy = asio::make_work_guard(caller);
    asio::post(state->io, [state, job = std::move(job), handler = std::move(handler), busy = std::move(busy)]() mutable {
      T out = job(*state);
      auto back = busy.get_executor();
      asio::post(back, [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      });
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initiate), asio::use_awaitable,
                                                                          std::move(work));
  co_return co_await std::move(op);
}

Outcome single(Batch batch) {
  if (!batch) return velk_core::err(std::move(batch).error());
  Reply r = std::move(batch->front());
  if (r.kind == Reply::Kind::Error) return velk_core::err(std::move(r.text));
  return r;
}

}  // namespace

Connection::Connection(std::string_view url, Options options) : state_(std::make_shared<State>()) {
  state_->address = parse_url(url);
  state_->options = options;
  State* s = state_.get();
  s->worker = std::thread([s] { s->io.run(); });
}

Connection::~Connection() {
  state_->keep.reset();
  if (state_->worker.get_id() == std::this_thread::get_id()) {
    state_->worker.detach();
  } else {
    state_->worker.join();
  }
}

asio::awaitable<Outcome> Connection::command(Args args) {
  const auto queued = Clock::now();
  auto job = [args = std::move(args), queued](State& s) { return single(s.exchange({args}, queued)); };
  auto task = on_worker<Outcome>(state_.get(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<Batch> Connection::pipeline(std::vector<Args> commands) {
  const auto queued = Clock::now();
  auto job = [commands = std::move(commands), queued](State& s) -> Batch {
    if (commands.empty()) return std::vector<Reply>{};
    return s.exchange(commands, queued);
  };
  auto task = on_worker<Batch>(state_.get(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<Batch> Connection::transaction(std::vector<Args> commands) {
  const std::size_t n = commands.size();
  commands.insert(commands.begin(), Args{"MULTI"});
  commands.push_back(Args{"EXEC"});
  auto task = pipeline(std::move(commands));
  Batch replies = co_await std::move(task);
  if (!replies) co_return replies;
  for (const auto& r : *replies) {
    if (r.kind == Reply::Kind::Error) co_return velk_core::err(r.text);
  }
  Reply& exec = replies->back();
  if (exec.kind != Reply::Kind::Array || exec.items.size() != n) {
    co_return velk_core::err(std::string("transaction did not run"));
  }
  co_return std::move(exec.items);
}

asio::awaitable<Outcome> Connection::eval_script(std::string script, std::string sha1, Args keys, Args argv) {
  const auto queued = Clock::now();
  Args call{"EVALSHA", sha1, std::to_string(keys.size())};
  call.insert(call.end(), keys.begin(), keys.end());
  call.insert(call.end(), argv.begin(), argv.end());
  auto job = [call = std::move(call), script = std::move(script), queued](State& s) -> Outcome {
    Outcome first = single(s.exchange({call}, queued));
    if (first || !first.error().starts_with("NOSCRIPT")) return first;
    // The server lost its script cache (a restart, SCRIPT FLUSH): load the
    // script, then call it once more by its digest.
    Outcome loaded = single(s.exchange({{"SCRIPT", "LOAD", script}}, Clock::now()));
    if (!loaded) return loaded;
    return single(s.exchange({call}, Clock::now()));
  };
  auto task = on_worker<Outcome>(state_.get(), std::move(job));
  co_return co_await std::move(task);
}

}  // namespace velk::cache::redis
