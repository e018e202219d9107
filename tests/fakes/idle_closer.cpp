/*
 * Runs a TLS server on a loopback port that cuts a connection when a further request arrives on
 * it, or on the first one if told so. The constructor prepares the context, the stop eventfd and
 * the listener, then starts an accept thread that gives each connection its own thread. That
 * thread waits on its socket and the eventfd together, then answers or cuts. Counters are atomic,
 * while the open descriptors and the thread list are shared under `lock`. The destructor signals,
 * joins the acceptor, wakes the connection threads and joins them, in that order.
 */
#include "tests/fakes/idle_closer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ascii.hpp"
#include "tests/fakes/tls.hpp"

namespace velk::fakes {

namespace {

// A reset lands while the client is still sending a larger request: the
// server takes this much of it first (a head, or part of a body).
constexpr std::size_t kResetAfterBytes = 256 * 1024;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// The header promises 1000 bytes and only 11 follow, so the client is still waiting for the
// remaining 989 when the connection drops.
constexpr std::string_view kPartialAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part";

}  // namespace

struct IdleCloser::Impl {
  Cut cut;
  bool cut_fresh_too;
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  int port = 0;
  int stop_fd = -1;
  std::atomic<std::size_t> connections{0}, requests{0}, answered{0};
  std::mutex lock;
  // Kept so that the destructor can shut sockets whose threads are blocked in a read, where the
  // eventfd cannot wake them.
  std::set<int> open_fds;  // under lock
  std::vector<std::thread> threads;  // under lock
  std::thread acceptor;

  // Until `fd` is readable (true) or the server stops (false).
  bool wait_readable(int fd) const {
    // The eventfd is polled but not read, so a single write to it stays visible and wakes every
    // waiting thread.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // A negative result, such as an interrupting signal, just starts the wait again.
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }

  // One request, head and body, read and dropped (no more than `at_most`
  // bytes of it); false when the client went away first.
  static bool read_request(SSL* ssl, std::size_t at_most = std::string::npos) {
    std::string head;
    char buf[4096];
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      // Reaching the limit counts as success, because the caller asked for no more than that.
      if (head.size() >= at_most) return true;
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || head.size() > kMaxHeadBytes) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    // Lower-casing makes the header name match in any case. The search text includes the preceding
    // line break and is 17 characters long, hence the offset to the value; without the header the
    // length stays 0.
    const std::string lower = velk_core::ascii::to_lower(head.substr(0, end));
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    // Part of the body may have come with the head: with 120 bytes read and the blank line at 90,
    // 120 - 90 - 4 leaves 26 bytes already received.
    std::size_t have = head.size() - end - 4;
    while (have < length && head.size() + have < at_most) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Lingering with a zero timeout makes the later close send a reset instead of an orderly end.
  // Nothing is sent here; the reset happens when serve closes the descriptor.
  static void reset(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

  // Drops the connection as `cut` says; the caller closes it.
  void cut_request(SSL* ssl, int fd) {
    switch (cut) {
      case Cut::Reset:
        // The result is ignored, since the connection is reset whether or not the client went away
        // first.
        read_request(ssl, kResetAfterBytes);
        reset(fd);
        return;
      case Cut::Close:
        // The TLS closing alert goes out without any HTTP bytes, so the client sees an orderly end
        // in place of an answer.
        if (read_request(ssl)) SSL_shutdown(ssl);
        return;
      case Cut::PartialAnswer:
        if (read_request(ssl)) SSL_write(ssl, kPartialAnswer.data(), static_cast<int>(kPartialAnswer.size()));
        reset(fd);
        return;
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      for (bool fresh = true;; fresh = false) {
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so waiting
        // on it then could block with a request at hand.
        if (SSL_pending(ssl) == 0 && !wait_readable(fd)) break;
        char probe;
        // A client that closed its side sends nothing more.
        if (SSL_peek(ssl, &probe, 1) <= 0) break;
        // Counted after the peek has seen a byte, so a client that merely closes its connection
        // adds nothing.
        requests++;
        if (!fresh || cut_fresh_too) {
          cut_request(ssl, fd);
          break;
        }
        if (!read_request(ssl)) break;
        // The number is taken before the write and shared by all connections, so bodies read
        // "answer 1", "answer 2" and so on, and a failed write still uses one up.
        const std::string body = "answer " + std::to_string(++answered);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
      }
    }
    SSL_free(ssl);
    // Erasing and closing happen under one lock. Otherwise the destructor could shut a descriptor
    // number that the system had already given to something else.
    std::lock_guard guard(lock);
    open_fds.erase(fd);
    ::close(fd);
  }

  void accept_loop() {
    while (wait_readable(listener)) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections++;
      std::lock_guard guard(lock);
      // The descriptor is recorded before its thread starts, so the erase at the end of serve
      // finds it.
      open_fds.insert(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }
};

IdleCloser::IdleCloser(Cut cut, bool cut_fresh_too) : impl_(std::make_unique<Impl>()) {
  impl_->cut = cut;
  impl_->cut_fresh_too = cut_fresh_too;
  const TestPki& pki = shared_pki();
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, pki.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("idle closer: TLS set-up failed");
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the system pick a free one; getsockname then reads back the
  // choice.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    throw std::runtime_error("idle closer: no listening socket");
  impl_->port = ntohs(addr.sin_port);
  // Started last, because the thread uses the listener, the eventfd and the context at once.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

IdleCloser::~IdleCloser() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->stop_fd, &one, sizeof one);
  // Once the acceptor has ended, no connection can be added behind the clean-up below.
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(impl_->lock);
    // A connection thread inside a read wakes when its socket shuts.
    for (const int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they are joined without the lock, which serve needs in
    // order to finish; joining under it would deadlock.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listener);
  ::close(impl_->stop_fd);
  SSL_CTX_free(impl_->ctx);
}

http::ClientOptions IdleCloser::client_options(http::ClientOptions base) const {
  // The CA comes from the same shared PKI as the server's certificate, so the client can verify
  // it. Other settings of `base` are kept.
  base.extra_ca_file = shared_pki().ca_file;
  base.connect_to[""] = "127.0.0.1:" + std::to_string(impl_->port);
  return base;
}

std::size_t IdleCloser::connections() const { return impl_->connections; }
std::size_t IdleCloser::requests() const { return impl_->requests; }
std::size_t IdleCloser::answered() const { return impl_->answered; }

}  // namespace velk::fakes
