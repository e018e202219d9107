#include "src/cache/redis.hpp"

#include <poll.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "core/numbers.hpp"
#include "src/cache/redis_protocol.hpp"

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

using protocol::append_command;

// What resumes the caller of an op, kept in the op itself: its handler,
// built in the op's room for it, finished with the replies or dropped unrun.
struct CallerFns {
  void (*finish)(Op&, std::optional<std::string> error);
  void (*drop)(Op&);
};

// One caller's commands, already in the protocol's form, and what to do
// with their replies, linked into the connection's queues. Its replies come
// back together, in order, once the last one has arrived. Ops are used
// again (`acquire`, `release`).
struct Op {
  // Room for the caller's handler and the work it keeps on the caller's
  // executor.
  static constexpr std::size_t kCallerRoom = 160;

  Connection::State* owner = nullptr;  // the connection of this use
  std::string wire;
  std::size_t count = 0;    // replies owed
  bool unwritable = false;  // a command without a word
  bool greeting = false;    // the connection's own
  bool failed = false;      // finished with an error, not with replies
  Clock::time_point deadline{};
  Reply first;              // the first reply
  std::vector<Reply> rest;  // and the others, for several commands
  std::size_t got = 0;
  Op* next = nullptr;
  const CallerFns* caller = nullptr;
  alignas(std::max_align_t) unsigned char caller_room[kCallerRoom];

  explicit Op(Connection::State* s) : owner(s) {}
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  // An op never finished drops its caller unrun.
  ~Op() {
    if (caller) caller->drop(*this);
  }

  template <class C>
  C* caller_as() {
    static_assert(sizeof(C) <= kCallerRoom && alignof(C) <= alignof(std::max_align_t));
    return std::launder(reinterpret_cast<C*>(caller_room));
  }

  // The reply that came is swapped in: the reader's reply takes this op's
  // old one, whose room serves the next reply read.
  void add(Reply& r) {
    if (got++ == 0) {
      std::swap(first.kind, r.kind);
      std::swap(first.integer, r.integer);
      first.text.swap(r.text);
      first.items.swap(r.items);
    } else {
      rest.push_back(std::move(r));
    }
  }
  // Hands the replies, or the error, to their caller; the op is kept for a
  // later caller (`release`), or goes with the result (`TextReply`).
  void finish(std::optional<std::string> error) { caller->finish(*this, std::move(error)); }
};

// A queue of ops in their order, linked through the ops themselves.
class OpQueue {
 public:
  OpQueue() = default;
  OpQueue(const OpQueue&) = delete;
  OpQueue& operator=(const OpQueue&) = delete;
  OpQueue(OpQueue&& o) noexcept : head_(std::exchange(o.head_, nullptr)), tail_(std::exchange(o.tail_, nullptr)) {}
  OpQueue& operator=(OpQueue&& o) noexcept {
    std::swap(head_, o.head_);
    std::swap(tail_, o.tail_);
    return *this;
  }
  // Only ops never finished are left at the end: they are dropped unrun.
  ~OpQueue() {
    while (Op* op = pop()) delete op;
  }

  bool empty() const { return head_ == nullptr; }
  Op& front() const { return *head_; }
  void push_back(Op* op) {
    op->next = nullptr;
    if (tail_) tail_->next = op;
    else head_ = op;
    tail_ = op;
  }
  void push_front(Op* op) {
    op->next = head_;
    head_ = op;
    if (!tail_) tail_ = op;
  }
  Op* pop() {
    Op* op = head_;
    if (!op) return nullptr;
    head_ = op->next;
    if (!head_) tail_ = nullptr;
    op->next = nullptr;
    return op;
  }
  void append(OpQueue&& o) {
    while (Op* op = o.pop()) push_back(op);
  }
  // Every op finished with `error`, after the queue is emptied.
  void fail_all(const std::string& error) {
    OpQueue failing = std::move(*this);
    while (Op* op = failing.pop()) op->finish(error);
  }

 private:
  Op* head_ = nullptr;
  Op* tail_ = nullptr;
};

// Ops kept for later use by each thread, whichever connection they served:
// a caller takes one from its own thread's, and the thread that is done
// with it keeps it, so that neither takes a lock.
class SpareOps {
 public:
  // The most ops kept, and the most room a kept one's reply keeps.
  static constexpr std::size_t kMostKept = 1024;
  static constexpr std::size_t kMostKeptReplyBytes = 64 * 1024;

  SpareOps() = default;
  SpareOps(const SpareOps&) = delete;
  SpareOps& operator=(const SpareOps&) = delete;
  ~SpareOps() {
    while (Op* op = head_) {
      head_ = op->next;
      delete op;
    }
  }

  Op* take(Connection::State* owner) {
    Op* op = head_;
    if (!op) return new Op(owner);
    head_ = op->next;
    --kept_;
    op->next = nullptr;
    op->owner = owner;
    return op;
  }

  // Its buffers emptied, keeping their room.
  void keep(Op* op) {
    if (kept_ == kMostKept) {
      delete op;
      return;
    }
    op->wire.clear();
    op->count = 0;
    op->unwritable = false;
    op->greeting = false;
    op->failed = false;
    op->got = 0;
    op->rest.clear();
    op->first.kind = Reply::Kind::Nil;
    op->first.items.clear();
    if (op->first.text.capacity() > kMostKeptReplyBytes) std::string().swap(op->first.text);
    else op->first.text.clear();
    op->next = head_;
    head_ = op;
    ++kept_;
  }

 private:
  Op* head_ = nullptr;
  std::size_t kept_ = 0;
};

thread_local SpareOps spare_ops;

// From any thread: an op ready for a caller's commands.
Op* acquire(Connection::State* owner) { return spare_ops.take(owner); }
// From any thread: the op, its caller gone, is kept for a later one.
void release(Op* op) { spare_ops.keep(op); }

// The connection lives on a strand of the loop of its first caller: the
// socket, the queues and the reply reader are touched there only, so the
// loop may run on several threads. Callers hand their ops over through one
// short lock; the strand is called once for all the ops handed over before
// it runs, and each caller's result goes back to the caller's executor,
// run at once when the strand runs on one of its threads: no thread of its
// own, no hop to one.
//
// Outstanding work exists only while a reply is owed or a command waits,
// so an idle connection never keeps its loop running.
struct Connection::State : std::enable_shared_from_this<State> {
  using Strand = asio::strand<asio::any_io_executor>;
  enum class Link { Down, Connecting, Up };

  std::optional<Address> address;
  Options options;

  std::mutex handover_lock;     // guards `strand` being set, once, and the two below
  std::optional<Strand> strand;
  // The loop of the strand, when it is an io_context's own executor: its
  // callers are answered there and then, and need not keep it busy, since
  // the connection has work on it while they wait.
  std::atomic<asio::io_context*> home{nullptr};
  OpQueue handed_over;          // ops not yet taken by the strand
  bool take_posted = false;

  // --- on the strand only ---------------------------------------------------
  Link link = Link::Down;
  std::optional<tcp::socket> socket;
  std::optional<tcp::resolver> resolver;
  std::optional<asio::steady_timer> timer;
  bool timer_armed = false;
  Clock::time_point connect_deadline{};
  std::optional<protocol::ReplyReader> reader;
  std::uint64_t generation = 0;  // of the socket; completions of an older one are dropped
  OpQueue waiting;               // not yet written
  OpQueue sent;                  // written, replies owed in order
  std::string out;               // what is being written
  bool writing = false;
  bool reading = false;
  bool answering = false;  // callers answered from what was just read: the link is open
  std::array<char, 16384> in{};
  std::optional<std::string> hello_refused;
  Clock::time_point retry_after{};
  std::string last_error;  // why the last attempt failed

  // The most callers whose commands go out in one write.
  static constexpr std::size_t kMaxGroup = 256;
  // The most callers answered in a row before the commands they sent
  // meanwhile go out: half of what a busy loop keeps in flight, so that the
  // server reads one half while the other is answered.
  static constexpr std::size_t kAnswersPerWrite = 32;
  // Whether a caller on `ex` is at home: on the plain executor of the
  // connection's loop.
  bool at_home(const asio::any_io_executor& ex) const {
    const auto* plain = ex.target<asio::io_context::executor_type>();
    return plain && &plain->context() == home.load(std::memory_order_acquire);
  }

  // From any thread: the op joins those the strand takes next. The first
  // caller's loop becomes the connection's.
  void hand_over(const asio::any_io_executor& caller, Op* op) {
    std::optional<Strand> to;
    {
      std::lock_guard held(handover_lock);
      if (!strand) {
        strand.emplace(asio::make_strand(caller));
        if (const auto* plain = caller.target<asio::io_context::executor_type>()) home = &plain->context();
      }
      handed_over.push_back(op);
      if (!std::exchange(take_posted, true)) to = *strand;
    }
    if (to) asio::post(*to, [self = shared_from_this()] { self->take(); });
  }

  // Every op handed over so far joins the queue, and goes out in one write.
  void take() {
    OpQueue taken;
    {
      std::lock_guard held(handover_lock);
      taken = std::move(handed_over);
      take_posted = false;
    }
    send(std::move(taken));
  }

  // The same between two answers, while a take is still posted (which then
  // finds what was handed over since).
  void take_now() {
    OpQueue taken;
    {
      std::lock_guard held(handover_lock);
      taken = std::move(handed_over);
    }
    send(std::move(taken));
  }

  void send(OpQueue taken) {
    while (Op* op = taken.pop()) enqueue(op);
    flush();
    arm_timer();
  }

  void enqueue(Op* op) {
    if (op->unwritable) {
      op->finish(std::string("redis command could not be written"));
      return;
    }
    if (op->count == 0) {
      op->finish(std::nullopt);
      return;
    }
    if (!address) {
      op->finish(std::string("unusable redis address"));
      return;
    }
    if (link == Link::Up && sent.empty() && waiting.empty() && !writing && !answering && !still_open()) drop();
    if (link == Link::Down) {
      if (Clock::now() < retry_after) {
        op->finish(last_error);
        return;
      }
      waiting.push_back(op);
      connect();
    } else {
      waiting.push_back(op);
    }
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

  // The greeting (AUTH, SELECT) goes first on a new connection. Its replies
  // are looked at once the reading stops (`received`), never in the middle
  // of it.
  static void greeted(Op& op, std::optional<std::string> error) {
    State& state = *op.owner;
    op.caller = nullptr;
    if (!error) {
      auto refused = [&](const Reply& r) {
        if (r.kind == Reply::Kind::Error && !state.hello_refused) state.hello_refused = r.text;
      };
      refused(op.first);
      for (const auto& r : op.rest) refused(r);
    }
    release(&op);
  }
  static constexpr CallerFns kGreeting{&greeted, [](Op& op) { op.caller = nullptr; }};

  void connected() {
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    // Writes are made at once where the socket takes them (`flush`).
    socket->non_blocking(true, ignored);
    reader.emplace();
    link = Link::Up;
    Op* greeting = acquire(this);
    greeting->greeting = true;
    greeting->caller = &kGreeting;
    if (!address->password.empty()) {
      if (address->username.empty()) append_command(greeting->wire, {"AUTH", address->password});
      else append_command(greeting->wire, {"AUTH", address->username, address->password});
      ++greeting->count;
    }
    if (address->db != 0) {
      append_command(greeting->wire, {"SELECT", std::to_string(address->db)});
      ++greeting->count;
    }
    if (greeting->count != 0) {
      greeting->deadline = Clock::now() + options.command_timeout;
      waiting.push_front(greeting);
    } else {
      greeting->caller = nullptr;
      release(greeting);
    }
    flush();
    arm_timer();
  }

  // Every caller waiting goes out in one write, each one's commands kept
  // together, made at once as far as the socket takes it; the rest is
  // written in the background, and the next write waits for it.
  void flush() {
    while (link == Link::Up && !writing && !waiting.empty()) {
      out.clear();
      for (std::size_t n = 0; n < kMaxGroup && !waiting.empty(); ++n) {
        Op* op = waiting.pop();
        out.append(op->wire);
        sent.push_back(op);
      }
      read();
      boost::system::error_code ec;
      std::size_t done = socket->write_some(asio::buffer(out), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        done = 0;
      }
      if (ec) {
        give_up(ec.message());
        return;
      }
      if (done == out.size()) continue;
      writing = true;
      const std::uint64_t gen = generation;
      auto self = shared_from_this();
      asio::async_write(*socket, asio::buffer(out.data() + done, out.size() - done),
                        asio::bind_executor(*strand, [self, gen](boost::system::error_code ec, std::size_t) {
                          if (gen != self->generation) return;
                          self->writing = false;
                          if (ec) {
                            self->give_up(ec.message());
                            return;
                          }
                          self->flush();
                        }));
    }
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
    if (auto refused = reader->feed(in.data(), n)) {
      give_up(std::move(*refused));
      return;
    }
    // Callers are answered once the reading stops and the queues are in
    // order again: what they do next finds the connection as it is.
    OpQueue answered;
    std::optional<std::string> fault;
    for (;;) {
      auto next = reader->next();
      if (!next) {
        fault = std::move(next).error();
        break;
      }
      Reply* reply = *next;
      if (reply == nullptr) break;
      if (sent.empty()) {
        fault = "redis reply that no command asked for";
        break;
      }
      Op& op = sent.front();
      op.add(*reply);
      if (op.got < op.count) continue;
      Op* done = sent.pop();
      if (done->greeting) done->finish(std::nullopt);
      else answered.push_back(done);
    }
    if (!fault && hello_refused) {
      fault = std::move(*hello_refused);
      hello_refused.reset();
    }
    if (fault) {
      give_up(std::move(*fault));
    } else {
      read();
    }
    // Most callers ask again as soon as they are answered: what they sent
    // goes out every few answers, so that the server works on it while the
    // others are answered rather than after the last of them.
    answering = !fault;
    std::size_t in_a_row = 0;
    while (Op* op = answered.pop()) {
      op->finish(std::nullopt);
      if (++in_a_row == kAnswersPerWrite) {
        in_a_row = 0;
        take_now();
      }
    }
    if (!fault) take_now();
    answering = false;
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
    OpQueue failed = std::move(sent);
    failed.append(std::move(waiting));
    disarm_timer();
    failed.fail_all(last_error);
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
    OpQueue late;
    while (!waiting.empty() && now >= waiting.front().deadline) late.push_back(waiting.pop());
    late.fail_all("timed out waiting for the redis connection");
  }
};

namespace {

// The caller's side of an op: its handler, resumed on its own executor
// with what `Convert` makes of the replies. The caller's executor is kept
// busy meanwhile, so its loop does not end while the replies are awaited.
template <class Out, Out (*Convert)(Op&, std::optional<std::string>), class Handler>
struct Resume {
  // A caller at home (`State::at_home`) keeps no work and is answered
  // directly, as a dispatch to its executor would.
  struct Caller {
    Handler handler;
    std::optional<asio::executor_work_guard<asio::associated_executor_t<Handler>>> busy;
  };

  static void start(Op& op, Handler handler, bool at_home) {
    static_assert(sizeof(Caller) <= Op::kCallerRoom && alignof(Caller) <= alignof(std::max_align_t));
    if (at_home) {
      new (op.caller_room) Caller{std::move(handler), std::nullopt};
    } else {
      auto busy = asio::make_work_guard(asio::get_associated_executor(handler));
      new (op.caller_room) Caller{std::move(handler), std::move(busy)};
    }
    op.caller = &kFns;
  }

  static void finish(Op& op, std::optional<std::string> error) {
    Caller* c = op.caller_as<Caller>();
    Handler handler = std::move(c->handler);
    auto busy = std::move(c->busy);
    c->~Caller();
    op.caller = nullptr;
    op.failed = error.has_value();
    Out result = Convert(op, std::move(error));
    // A text reply keeps the op until its reader is done with it.
    if constexpr (!std::is_same_v<Out, TextReply>) release(&op);
    if (!busy) {
      std::move(handler)(std::move(result));
      return;
    }
    auto to = busy->get_executor();
    asio::dispatch(to, [h = std::move(handler), b = std::move(*busy), result = std::move(result)]() mutable {
      b.reset();
      std::move(h)(std::move(result));
    });
  }

  static void drop(Op& op) {
    op.caller_as<Caller>()->~Caller();
    op.caller = nullptr;
  }

  static constexpr CallerFns kFns{&finish, &drop};
};

// Hands the op to the connection and resumes the caller with its result.
// No coroutine of its own: the caller's awaits this. An op never handed
// over (the awaitable dropped unawaited) goes with it.
template <class Out, Out (*Convert)(Op&, std::optional<std::string>)>
asio::awaitable<Out> submit(std::shared_ptr<Connection::State> state, std::unique_ptr<Op> op) {
  auto initiate = [](auto handler, std::shared_ptr<Connection::State> state, std::unique_ptr<Op> op) {
    auto caller = asio::get_associated_executor(handler);
    Resume<Out, Convert, decltype(handler)>::start(*op, std::move(handler), state->at_home(caller));
    op->deadline = Clock::now() + state->options.command_timeout;
    state->hand_over(caller, op.release());
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(initiate, asio::use_awaitable,
                                                                        std::move(state), std::move(op));
}

Outcome single(Op& op, std::optional<std::string> error) {
  if (error) return velk_core::err(std::move(*error));
  if (op.first.kind == Reply::Kind::Error) return velk_core::err(std::move(op.first.text));
  return std::move(op.first);
}

std::optional<std::string> text_of(Op& op, std::optional<std::string> error) {
  if (error || op.first.kind != Reply::Kind::Text) return std::nullopt;
  return std::move(op.first.text);
}

TextReply text_in_place(Op& op, std::optional<std::string>) { return TextReply(&op); }

Batch whole(Op& op, std::optional<std::string> error) {
  if (error) return velk_core::err(std::move(*error));
  std::vector<Reply> replies;
  replies.reserve(op.got);
  if (op.got != 0) replies.push_back(std::move(op.first));
  for (auto& r : op.rest) replies.push_back(std::move(r));
  return replies;
}

}  // namespace

TextReply::~TextReply() {
  if (op_) release(op_);
}

std::optional<std::string_view> TextReply::text() const {
  if (!op_ || op_->failed || op_->first.kind != Reply::Kind::Text) return std::nullopt;
  return std::string_view(op_->first.text);
}

Connection::Connection(std::string_view url, Options options) : state_(std::make_shared<State>()) {
  state_->address = parse_url(url);
  state_->options = options;
}

// What is still owed completes on the strand, which keeps the state alive
// until then; ops never taken there (a loop that stopped) go with it.
Connection::~Connection() = default;

asio::awaitable<Outcome> Connection::command(Args args) {
  std::unique_ptr<Op> op(acquire(state_.get()));
  op->unwritable = !append_command(op->wire, args);
  op->count = 1;
  return submit<Outcome, &single>(state_, std::move(op));
}

asio::awaitable<std::optional<std::string>> Connection::text(std::initializer_list<std::string_view> args) {
  std::unique_ptr<Op> op(acquire(state_.get()));
  op->unwritable = !append_command(op->wire, args);
  op->count = 1;
  return submit<std::optional<std::string>, &text_of>(state_, std::move(op));
}

asio::awaitable<TextReply> Connection::get(std::string_view key) {
  std::unique_ptr<Op> op(acquire(state_.get()));
  append_command(op->wire, {std::string_view("GET"), key});
  op->count = 1;
  return submit<TextReply, &text_in_place>(state_, std::move(op));
}

asio::awaitable<Batch> Connection::pipeline(std::vector<Args> commands) {
  std::unique_ptr<Op> op(acquire(state_.get()));
  for (const auto& args : commands) op->unwritable |= !append_command(op->wire, args);
  op->count = commands.size();
  return submit<Batch, &whole>(state_, std::move(op));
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
