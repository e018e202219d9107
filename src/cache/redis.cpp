#include "src/cache/redis.hpp"

#include <poll.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

// Commands waiting for the worker: each caller's commands stay together,
// and callers are served in the order they came.
struct Job {
  std::vector<Args> commands;
  Clock::time_point queued;
  std::function<void(Batch)> done;  // called on the worker thread
};

// The connection itself is touched by the worker thread only, apart from
// construction and the join; the queue is shared under its lock.
struct Connection::State {
  std::optional<Address> address;
  Options options;
  redisContext* ctx = nullptr;
  Clock::time_point retry_after{};
  std::string last_error;  // why the last attempt to connect failed

  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopping = false;
  std::thread worker;

  // The most callers whose commands go out in one write.
  static constexpr std::size_t kMaxGroup = 256;

  ~State() {
    if (ctx) redisFree(ctx);
  }

  void enqueue(Job job) {
    {
      std::lock_guard held(lock);
      queue.push_back(std::move(job));
    }
    wake.notify_one();
  }

  void stop() {
    {
      std::lock_guard held(lock);
      stopping = true;
    }
    wake.notify_one();
  }

  // Takes every caller waiting and serves them together, until stopped
  // with nothing left to serve.
  void run() {
    std::vector<Job> group;
    for (;;) {
      {
        std::unique_lock held(lock);
        wake.wait(held, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        while (!queue.empty() && group.size() < kMaxGroup) {
          group.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      serve(group);
      group.clear();
    }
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
    if (!append(hello)) return velk_core::err(fail());
    auto replies = read_replies(hello.size());
    if (!replies) return velk_core::err(replies.error());
    for (const auto& r : *replies) {
      if (r.kind == Reply::Kind::Error) {
        give_up(r.text);
        return velk_core::err(r.text);
      }
    }
    return velk_core::Unit{};
  }

  // Adds the commands to what the next read sends.
  bool append(const std::vector<Args>& commands) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& args : commands) {
      argv.clear();
      lens.clear();
      for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      if (redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
        return false;
      }
    }
    return true;
  }

  // Sends what is pending, then reads `count` replies in order.
  Batch read_replies(std::size_t count) {
    std::vector<Reply> replies;
    replies.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      void* raw = nullptr;
      if (redisGetReply(ctx, &raw) != REDIS_OK || !raw) return velk_core::err(fail());
      std::unique_ptr<void, ReplyFree> owned(raw);
      replies.push_back(convert(*static_cast<redisReply*>(raw)));
    }
    return replies;
  }

  // Drops the broken connection; its error text.
  std::string fail() {
    std::string error = ctx && ctx->err ? ctx->errstr : "redis connection failed";
    if (error.empty()) error = "redis connection failed";
    give_up(error);
    return error;
  }

  // Every caller's commands go out in one write, then the replies are read
  // and handed out in the same order. When the connection breaks, the
  // caller whose replies were being read and every later one fail; none is
  // sent again.
  void serve(std::vector<Job>& group) {
    std::vector<Job*> live;
    for (auto& job : group) {
      // A caller that waited its whole time behind other commands is
      // answered at once rather than made to wait once more.
      if (job.commands.empty()) {
        job.done(std::vector<Reply>{});
      } else if (Clock::now() - job.queued > options.command_timeout) {
        job.done(velk_core::err(std::string("timed out waiting for the redis connection")));
      } else {
        live.push_back(&job);
      }
    }
    if (live.empty()) return;
    auto ready = connect();
    if (!ready) {
      for (Job* job : live) job->done(velk_core::err(ready.error()));
      return;
    }
    for (Job* job : live) {
      if (!append(job->commands)) {
        const std::string error = fail();
        for (Job* j : live) j->done(velk_core::err(error));
        return;
      }
    }
    std::optional<std::string> broken;
    for (Job* job : live) {
      if (broken) {
        job->done(velk_core::err(*broken));
        continue;
      }
      Batch replies = read_replies(job->commands.size());
      if (!replies) broken = replies.error();
      job->done(std::move(replies));
    }
  }
};

namespace {

// Queues the commands for the worker thread and resumes the caller on its
// own executor with the replies. The caller's executor is kept busy
// meanwhile, so its loop does not end while the replies are awaited.
asio::awaitable<Batch> submit(Connection::State* state, std::vector<Args> commands) {
  auto caller = co_await asio::this_coro::executor;
  const auto queued = Clock::now();
  auto initiate = [state, caller, queued](auto handler, std::vector<Args> commands) {
    using Handler = decltype(handler);
    struct Waiting {
      Handler handler;
      asio::executor_work_guard<decltype(caller)> busy;
    };
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(handler), asio::make_work_guard(caller)});
    state->enqueue(Job{std::move(commands), queued, [waiting](Batch out) {
                         auto back = waiting->busy.get_executor();
                         asio::post(back, [waiting, out = std::move(out)]() mutable {
                           auto handler = std::move(waiting->handler);
                           waiting->busy.reset();
                           std::move(handler)(std::move(out));
                         });
                       }});
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Batch)>(std::move(initiate), asio::use_awaitable,
                                                                             std::move(commands));
  Batch out = co_await std::move(op);
  co_return out;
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
  s->worker = std::thread([s] { s->run(); });
}

Connection::~Connection() {
  state_->stop();
  if (state_->worker.get_id() == std::this_thread::get_id()) {
    state_->worker.detach();
  } else {
    state_->worker.join();
  }
}

asio::awaitable<Outcome> Connection::command(Args args) {
  std::vector<Args> one;
  one.push_back(std::move(args));
  auto task = submit(state_.get(), std::move(one));
  Batch replies = co_await std::move(task);
  co_return single(std::move(replies));
}

asio::awaitable<Batch> Connection::pipeline(std::vector<Args> commands) {
  auto task = submit(state_.get(), std::move(commands));
  Batch replies = co_await std::move(task);
  co_return replies;
}

asio::awaitable<Batch> Connection::transaction(std::vector<Args> commands) {
  const std::size_t n = commands.size();
  commands.insert(commands.begin(), Args{"MULTI"});
  commands.push_back(Args{"EXEC"});
  // One caller's commands go out together: nobody else's come between
  // MULTI and EXEC.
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
  Args call{"EVALSHA", sha1, std::to_string(keys.size())};
  call.insert(call.end(), keys.begin(), keys.end());
  call.insert(call.end(), argv.begin(), argv.end());
  auto calling = command(call);
  Outcome first = co_await std::move(calling);
  if (first || !first.error().starts_with("NOSCRIPT")) co_return first;
  // The server lost its script cache (a restart, SCRIPT FLUSH): load the
  // script, then call it once more by its digest.
  auto loading = command({"SCRIPT", "LOAD", std::move(script)});
  Outcome loaded = co_await std::move(loading);
  if (!loaded) co_return loaded;
  auto again = command(std::move(call));
  Outcome second = co_await std::move(again);
  co_return second;
}

}  // namespace velk::cache::redis
