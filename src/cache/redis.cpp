#include "src/cache/redis.hpp"

#include <poll.h>

#include <array>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <hiredis/hiredis.h>

#include "core/numbers.hpp"

namespace velk::cache::redis {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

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

// The reader builds our replies itself, each text copied once, straight
// from its buffer, into the connection's one reply being read (the
// reader's private data), which is taken out whole as soon as it is
// complete. An item of an array lives in its parent, which the reader
// fills in order; only a whole reply is ever handed back or freed.
Reply* place(const redisReadTask* task) {
  if (task->parent == nullptr) {
    auto* whole = static_cast<Reply*>(task->privdata);
    *whole = Reply{};
    return whole;
  }
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return &parent->items[static_cast<std::size_t>(task->idx)];
}

void* reply_text(const redisReadTask* task, char* text, std::size_t len) {
  Reply* r = place(task);
  r->kind = task->type == REDIS_REPLY_STRING   ? Reply::Kind::Text
            : task->type == REDIS_REPLY_STATUS ? Reply::Kind::Status
                                               : Reply::Kind::Error;
  r->text.assign(text, len);
  return r;
}

void* reply_array(const redisReadTask* task, int elements) {
  Reply* r = place(task);
  r->kind = Reply::Kind::Array;
  r->items.resize(elements > 0 ? static_cast<std::size_t>(elements) : 0);
  return r;
}

void* reply_integer(const redisReadTask* task, long long value) {
  Reply* r = place(task);
  r->kind = Reply::Kind::Integer;
  r->integer = value;
  return r;
}

void* reply_nil(const redisReadTask* task) { return place(task); }

// The reader gives up a reply it could not finish: it is only emptied.
void reply_free(void* reply) { *static_cast<Reply*>(reply) = Reply{}; }

redisReplyObjectFunctions kReplyFunctions{&reply_text, &reply_array, &reply_integer, &reply_nil, &reply_free};

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

void append_count(std::string& out, char mark, std::size_t n) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.push_back(mark);
  out.append(at, static_cast<std::size_t>(end - at));
  out.append("\r\n", 2);
}

// The protocol form of one command, its arguments as separate strings of
// any bytes (each given with its length, as redisFormatCommandArgv writes
// it), written straight into the outgoing buffer.
bool append_command(std::string& out, const Args& args) {
  if (args.empty()) return false;
  append_count(out, '*', args.size());
  for (const auto& a : args) {
    append_count(out, '$', a.size());
    out.append(a);
    out.append("\r\n", 2);
  }
  return true;
}

}  // namespace

// What to do with a caller's replies, called once; the caller's handler and
// all it needs held in one allocation.
class Done {
 public:
  template <class F>
  static Done of(F f) {
    struct Call final : Base {
      explicit Call(F g) : f(std::move(g)) {}
      void operator()(Batch out) override { f(std::move(out)); }
      F f;
    };
    Done d;
    d.call_ = std::make_unique<Call>(std::move(f));
    return d;
  }
  void operator()(Batch out) {
    auto call = std::move(call_);
    if (call) (*call)(std::move(out));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void operator()(Batch out) = 0;
  };
  std::unique_ptr<Base> call_;
};

// One caller's commands: they go out together, and their replies come back
// together, in order.
struct Job {
  std::vector<Args> commands;
  Clock::time_point deadline;
  Done done;  // called on the connection's strand
  std::vector<Reply> replies{};
};

// The connection lives on a strand of the loop of its first caller: the
// socket, the queues and the reply reader are touched there only, so the
// loop may run on several threads. A caller's commands are posted to the
// strand and its result posted back to the caller's executor: no thread
// of its own, no hop to one.
//
// Outstanding work exists only while a reply is owed or a command waits,
// so an idle connection never keeps its loop running.
struct Connection::State : std::enable_shared_from_this<State> {
  using Strand = asio::strand<asio::any_io_executor>;
  enum class Link { Down, Connecting, Up };

  std::optional<Address> address;
  Options options;

  std::mutex bind_lock;  // guards `strand` being set, once
  std::optional<Strand> strand;

  // --- on the strand only ---------------------------------------------------
  Link link = Link::Down;
  std::optional<tcp::socket> socket;
  std::optional<tcp::resolver> resolver;
  std::optional<asio::steady_timer> timer;
  bool timer_armed = false;
  Clock::time_point connect_deadline{};
  Reply reading_reply;  // the reader's reply in progress; outlives `reader`
  std::unique_ptr<redisReader, ReaderFree> reader;
  std::uint64_t generation = 0;  // of the socket; completions of an older one are dropped
  std::deque<Job> waiting;       // not yet written
  std::deque<Job> sent;          // written, replies owed in order
  std::string out;               // what is being written
  bool writing = false;
  bool flush_posted = false;
  bool reading = false;
  std::array<char, 16384> in{};
  std::optional<std::string> hello_refused;
  Clock::time_point retry_after{};
  std::string last_error;  // why the last attempt failed

  // The most callers whose commands go out in one write.
  static constexpr std::size_t kMaxGroup = 256;

  Strand strand_for(const asio::any_io_executor& caller) {
    std::lock_guard held(bind_lock);
    if (!strand) strand.emplace(asio::make_strand(caller));
    return *strand;
  }

  void enqueue(Job job) {
    if (job.commands.empty()) {
      job.done(std::vector<Reply>{});
      return;
    }
    if (!address) {
      job.done(velk_core::err(std::string("unusable redis address")));
      return;
    }
    if (link == Link::Up && sent.empty() && !writing && !still_open()) drop();
    if (link == Link::Down) {
      if (Clock::now() < retry_after) {
        job.done(velk_core::err(last_error));
        return;
      }
      waiting.push_back(std::move(job));
      connect();
    } else {
      waiting.push_back(std::move(job));
    }
    flush_soon();
    arm_timer();
  }

  // The write waits for the strand's other work of this turn: every caller
  // that came meanwhile goes out in the same write.
  void flush_soon() {
    if (flush_posted || link != Link::Up || writing) return;
    flush_posted = true;
    asio::post(*strand, [self = shared_from_this()] {
      self->flush_posted = false;
      self->flush();
    });
  }

  // A connection the server has closed while idle shows as readable: with
  // no reply owed, anything to read means it is gone. Found before sending,
  // it is made again without costing the command.
  bool still_open() {
    pollfd p{socket->native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void connect() {
    link = Link::Connecting;
    const std::uint64_t gen = ++generation;
    socket.emplace(*strand);
    resolver.emplace(*strand);
    connect_deadline = Clock::now() + options.connect_timeout;
    auto self = shared_from_this();
    boost::system::error_code not_numeric;
    const auto ip = asio::ip::make_address(address->host, not_numeric);
    auto on_connect = [self, gen](boost::system::error_code ec, auto&&...) {
      if (gen != self->generation) return;
      if (ec) {
        self->give_up(ec.message());
        return;
      }
      self->connected();
    };
    // An address needs no resolver, whose first use starts a thread.
    if (!not_numeric) {
      socket->async_connect(tcp::endpoint(ip, static_cast<unsigned short>(address->port)),
                            asio::bind_executor(*strand, on_connect));
      return;
    }
    resolver->async_resolve(
        address->host, std::to_string(address->port),
        asio::bind_executor(*strand, [self, gen, on_connect](boost::system::error_code ec,
                                                             tcp::resolver::results_type found) {
          if (gen != self->generation) return;
          if (ec) {
            self->give_up(ec.message());
            return;
          }
          asio::async_connect(*self->socket, found, asio::bind_executor(*self->strand, on_connect));
        }));
  }

  void connected() {
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    reader.reset(redisReaderCreateWithFunctions(&kReplyFunctions));
    reader->privdata = &reading_reply;
    link = Link::Up;
    std::vector<Args> hello;
    if (!address->password.empty()) {
      if (address->username.empty()) hello.push_back({"AUTH", address->password});
      else hello.push_back({"AUTH", address->username, address->password});
    }
    if (address->db != 0) hello.push_back({"SELECT", std::to_string(address->db)});
    if (!hello.empty()) {
      // Its replies are looked at once the reading stops (`read`), never
      // in the middle of it.
      Job greeting{std::move(hello), Clock::now() + options.command_timeout, Done::of([this](Batch replies) {
                     if (!replies) return;
                     for (const auto& r : *replies) {
                       if (r.kind == Reply::Kind::Error && !hello_refused) hello_refused = r.text;
                     }
                   })};
      waiting.push_front(std::move(greeting));
    }
    flush();
    arm_timer();
  }

  // Every caller waiting goes out in one write, each one's commands kept
  // together; the next write waits for this one.
  void flush() {
    if (link != Link::Up || writing || waiting.empty()) return;
    out.clear();
    for (std::size_t n = 0; n < kMaxGroup && !waiting.empty(); ++n) {
      Job& job = waiting.front();
      for (const auto& args : job.commands) {
        if (!append_command(out, args)) {
          Job refused = std::move(job);
          waiting.pop_front();
          refused.done(velk_core::err(std::string("redis command could not be written")));
          goto next;
        }
      }
      job.replies.reserve(job.commands.size());
      sent.push_back(std::move(job));
      waiting.pop_front();
    next:;
    }
    if (out.empty()) return;
    writing = true;
    const std::uint64_t gen = generation;
    auto self = shared_from_this();
    asio::async_write(*socket, asio::buffer(out),
                      asio::bind_executor(*strand, [self, gen](boost::system::error_code ec, std::size_t) {
                        if (gen != self->generation) return;
                        self->writing = false;
                        if (ec) {
                          self->give_up(ec.message());
                          return;
                        }
                        self->flush();
                      }));
    read();
  }

  void read() {
    if (reading || sent.empty()) return;
    reading = true;
    const std::uint64_t gen = generation;
    auto self = shared_from_this();
    socket->async_read_some(
        asio::buffer(in), asio::bind_executor(*strand, [self, gen](boost::system::error_code ec, std::size_t n) {
          if (gen != self->generation) return;
          self->reading = false;
          if (ec) {
            self->give_up(ec == asio::error::eof ? std::string("Server closed the connection") : ec.message());
            return;
          }
          self->received(n);
        }));
  }

  void received(std::size_t n) {
    if (redisReaderFeed(reader.get(), in.data(), n) != REDIS_OK) {
      give_up(reader->errstr);
      return;
    }
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
        give_up(reader->errstr[0] ? reader->errstr : "redis protocol error");
        return;
      }
      if (raw == nullptr) break;
      Reply reply = std::move(*static_cast<Reply*>(raw));
      if (sent.empty()) {
        give_up("redis reply that no command asked for");
        return;
      }
      Job& job = sent.front();
      job.replies.push_back(std::move(reply));
      if (job.replies.size() == job.commands.size()) {
        Job finished = std::move(job);
        sent.pop_front();
        finished.done(std::move(finished.replies));
      }
    }
    if (hello_refused) {
      std::string refused = std::move(*hello_refused);
      hello_refused.reset();
      give_up(std::move(refused));
      return;
    }
    read();
    if (sent.empty() && waiting.empty()) disarm_timer();
  }

  // The socket goes; nothing is owed on it any more.
  void drop() {
    ++generation;
    if (socket) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    if (resolver) resolver->cancel();
    reader.reset();
    writing = false;
    reading = false;
    link = Link::Down;
  }

  // A fault (refused, timed out, broken, refused greeting): every caller
  // owed a reply and every one waiting fails with it, none is sent again,
  // and for `reconnect_delay` later commands fail at once with it.
  void give_up(std::string error) {
    drop();
    last_error = std::move(error);
    retry_after = Clock::now() + options.reconnect_delay;
    std::deque<Job> failed = std::move(sent);
    for (auto& job : waiting) failed.push_back(std::move(job));
    sent.clear();
    waiting.clear();
    for (auto& job : failed) job.done(velk_core::err(last_error));
    disarm_timer();
  }

  // One timer for every bound: the connection's while it is being made,
  // then the oldest caller's. The callers queue in order, so the first of
  // each queue is the first to run out of time.
  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> at;
    auto earlier = [&at](Clock::time_point t) {
      if (!at || t < *at) at = t;
    };
    if (link == Link::Connecting) earlier(connect_deadline);
    if (!sent.empty()) earlier(sent.front().deadline);
    if (!waiting.empty()) earlier(waiting.front().deadline);
    return at;
  }

  void arm_timer() {
    if (timer_armed) return;
    const auto at = next_deadline();
    if (!at) return;
    if (!timer) timer.emplace(*strand);
    timer_armed = true;
    timer->expires_at(*at);
    auto self = shared_from_this();
    timer->async_wait(asio::bind_executor(*strand, [self](boost::system::error_code ec) {
      self->timer_armed = false;
      if (ec != asio::error::operation_aborted) self->time_out();
      self->arm_timer();
    }));
  }

  void disarm_timer() {
    if (timer_armed) timer->cancel();
  }

  void time_out() {
    const auto now = Clock::now();
    if (link == Link::Connecting && now >= connect_deadline) {
      give_up("Connection timed out");
    } else if (!sent.empty() && now >= sent.front().deadline) {
      give_up("redis command timed out");
    }
    // A caller that waited its whole time behind other commands is answered
    // at once rather than made to wait once more.
    while (!waiting.empty() && now >= waiting.front().deadline) {
      Job late = std::move(waiting.front());
      waiting.pop_front();
      late.done(velk_core::err(std::string("timed out waiting for the redis connection")));
    }
  }
};

namespace {

// Posts the commands to the connection's strand and resumes the caller on
// its own executor with the replies, as `convert` gives them. The caller's
// executor is kept busy meanwhile, so its loop does not end while the
// replies are awaited. No coroutine of its own: the caller's awaits this.
template <class Out, class Convert>
asio::awaitable<Out> submit(std::shared_ptr<Connection::State> state, std::vector<Args> commands, Convert convert) {
  auto initiate = [state = std::move(state)](auto handler, std::vector<Args> commands, Convert convert) {
    auto caller = asio::get_associated_executor(handler);
    auto strand = state->strand_for(caller);
    const auto deadline = Clock::now() + state->options.command_timeout;
    auto back = [handler = std::move(handler), busy = asio::make_work_guard(caller), convert](Batch out) mutable {
      auto to = busy.get_executor();
      asio::post(to, [handler = std::move(handler), busy = std::move(busy), convert, out = std::move(out)]() mutable {
        busy.reset();
        std::move(handler)(convert(std::move(out)));
      });
    };
    Job job{std::move(commands), deadline, Done::of(std::move(back))};
    asio::post(strand, [state, job = std::move(job)]() mutable { state->enqueue(std::move(job)); });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(std::move(initiate), asio::use_awaitable,
                                                                        std::move(commands), std::move(convert));
}

Outcome single(Batch batch) {
  if (!batch) return velk_core::err(std::move(batch).error());
  Reply r = std::move(batch->front());
  if (r.kind == Reply::Kind::Error) return velk_core::err(std::move(r.text));
  return r;
}

Batch whole(Batch batch) { return batch; }

}  // namespace

Connection::Connection(std::string_view url, Options options) : state_(std::make_shared<State>()) {
  state_->address = parse_url(url);
  state_->options = options;
}

// What is still owed completes on the strand, which keeps the state alive
// until then.
Connection::~Connection() = default;

asio::awaitable<Outcome> Connection::command(Args args) {
  std::vector<Args> one;
  one.push_back(std::move(args));
  return submit<Outcome>(state_, std::move(one), &single);
}

asio::awaitable<Batch> Connection::pipeline(std::vector<Args> commands) {
  return submit<Batch>(state_, std::move(commands), &whole);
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
