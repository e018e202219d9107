#include "tests/fakes/fake_server.hpp"
#include "core/ascii.hpp"

#include <brotli/encode.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/percent.hpp"
#include "tests/fakes/tls.hpp"

namespace velk::fakes {

namespace {

// The body in the gzip format, written by zlib.
std::string gzipped(std::string_view body) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("fake: deflateInit2");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) throw std::runtime_error("fake: deflate");
  return out;
}

std::string brotli_compressed(std::string_view body) {
  std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
  std::string out(size == 0 ? body.size() + 1024 : size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                             reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("fake: brotli");
  }
  out.resize(size);
  return out;
}

// Requests held by never-answer scripts and slow tests need many workers;
// the first few are ready before the first client comes.
constexpr std::size_t kWorkerThreads = 160;
constexpr std::size_t kReadyWorkers = 8;

// The connections' workers: `ready` of them at once, the others started as
// connections come, never more than `most`. A server that starts them all
// at once keeps its first client waiting until the last has started, which
// takes seconds where starting a thread is slow (under the thread
// sanitizer). A job never waits while fewer than `most` workers run: one is
// started whenever the queued jobs outnumber the idle workers.
class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool(std::size_t ready, std::size_t most) : most_(most) {
    std::lock_guard guard(lock_);
    while (threads_.size() < std::min(ready, most)) threads_.emplace_back([this] { work(); });
  }
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;
  ~GrowingPool() override = default;

  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && threads_.size() < most_) threads_.emplace_back([this] { work(); });
    }
    wake_.notify_one();
  }

  // Runs every queued job, then joins the workers.
  void shutdown() override {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard guard(lock_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

 private:
  void work() {
    std::unique_lock guard(lock_);
    for (;;) {
      ++idle_;
      wake_.wait(guard, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      job();
      guard.lock();
    }
  }

  const std::size_t most_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

using velk_core::ascii::iequals;

std::string host_of(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']') == std::string::npos) host.erase(colon);
  return host;
}

}  // namespace

std::string Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

struct Route {
  std::string host, method, path;
  Handler handler;
};

struct FakeServer::Impl {
  httplib::SSLServer server;
  int port = 0;
  std::thread thread;
  mutable std::mutex lock;
  std::vector<Route> routes;
  std::vector<Recorded> log;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> max_in_flight{0};
  std::mutex stop_lock;
  std::condition_variable stop_cv;
  bool stopping = false;

  Impl() : server(shared_pki().cert_file.c_str(), shared_pki().key_file.c_str()) {}

  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::size_t now = ++in_flight;
    std::size_t seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    Recorded r;
    r.host = host_of(req);
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    // The answers go uncompressed whatever the client offers (the library
    // compresses by the request's header, which it reads after this
    // handler): benchmarks through the fakes then time our side, not the
    // fake's compressor. The record above keeps the header as it came.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      r.form = velk_core::percent::form_decode(req.body);
    }
    for (const auto& [name, file] : req.files) {
      r.parts.push_back(Recorded::FilePart{file.name, file.filename, file.content_type, file.content});
    }
    Handler handler;
    {
      std::lock_guard guard(lock);
      log.push_back(r);
      for (const auto& route : routes) {
        if (route.host == r.host && (route.method == r.method || route.method == "*") &&
            (route.path == r.path || route.path == "*")) {
          handler = route.handler;
        }
      }
    }
    Script s;
    if (handler) {
      s = handler(r);
    } else {
      s.status = 404;
      s.body = "no route";
    }
    if (s.never_answer) {
      std::unique_lock guard(stop_lock);
      stop_cv.wait(guard, [&] { return stopping; });
    } else if (s.delay.count() > 0) {
      std::unique_lock guard(stop_lock);
      stop_cv.wait_for(guard, s.delay, [&] { return stopping; });
    }
    res.status = s.status;
    if (s.encoding == "gzip") {
      s.body = gzipped(s.body);
    } else if (s.encoding == "br") {
      s.body = brotli_compressed(s.body);
    } else if (!s.encoding.empty()) {
      throw std::invalid_argument("fake: unknown content coding " + s.encoding);
    }
    if (!s.encoding.empty()) res.set_header("Content-Encoding", s.encoding);
    std::string content_type = "text/html; charset=utf-8";
    for (const auto& [k, v] : s.headers) {
      if (iequals(k, "content-type")) {
        content_type = v;
      } else {
        res.headers.emplace(k, v);
      }
    }
    if (s.chunked) {
      auto body = std::make_shared<std::string>(std::move(s.body));
      res.set_chunked_content_provider(content_type, [body](std::size_t offset, httplib::DataSink& sink) {
        constexpr std::size_t kChunk = 4096;
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
        return true;
      });
    } else {
      res.set_content(s.body, content_type);
    }
    --in_flight;
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  impl_->server.new_task_queue = [] { return new GrowingPool(kReadyWorkers, kWorkerThreads); };
  // Without it, delayed acknowledgements add 40 ms to every answer.
  impl_->server.set_tcp_nodelay(true);
  impl_->server.set_keep_alive_max_count(100000);
  // Idle connections close after a second, so a test whose clients outlive
  // their event loop does not hold the shutdown for the default five.
  impl_->server.set_keep_alive_timeout(1);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", h);
  impl_->server.Post(".*", h);
  impl_->server.Put(".*", h);
  impl_->server.Delete(".*", h);
  impl_->server.Patch(".*", h);
  impl_->server.Options(".*", h);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    std::lock_guard guard(impl_->stop_lock);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeServer::route(const std::string& host, const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard guard(impl_->lock);
  impl_->routes.push_back(Route{host, method, path, std::move(handler)});
}

void FakeServer::answer(const std::string& host, const std::string& method, const std::string& path, Script script) {
  route(host, method, path, [script](const Recorded&) { return script; });
}

int FakeServer::port() const { return impl_->port; }
std::string FakeServer::base(const std::string& host) const { return "https://" + host; }
const std::string& FakeServer::ca_file() const { return shared_pki().ca_file; }

std::vector<Recorded> FakeServer::requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->log;
}

std::vector<Recorded> FakeServer::requests_to(const std::string& host, const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : requests()) {
    if (r.host == host && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::size_t FakeServer::in_flight() const { return impl_->in_flight.load(); }
std::size_t FakeServer::max_in_flight() const { return impl_->max_in_flight.load(); }

void FakeServer::clear_requests() {
  std::lock_guard guard(impl_->lock);
  impl_->log.clear();
}

http::ClientOptions FakeServer::client_options(http::ClientOptions base) const {
  base.extra_ca_file = ca_file();
  // Every host name, on any port, is served by this fake.
  base.connect_to[""] = "127.0.0.1:" + std::to_string(port());
  return base;
}

}  // namespace velk::fakes
