// A blocking loopback client that writes raw bytes and reads raw answers,
// for requests no well-behaved HTTP client would send. Every wait is
// bounded, so a server that hangs fails the test instead of stalling it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::testing {

inline constexpr int kRawWaitMs = 5000;

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A small receive buffer, so that an unread answer fills up quickly.
  void shrink_receive_buffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  // The descriptor of this connection's other end, for a server in this
  // process: its socket whose peer is this client; -1 while there is none.
  int server_end() const {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in peer{};
      length = sizeof peer;
      if (fd == fd_ || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
      if (length == sizeof peer && peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
          peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
        return fd;
      }
    }
    return -1;
  }

  // Sends all of `bytes` unless the peer answers or closes first; false
  // then (the answer can still be read).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (readable(0)) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, kRawWaitMs) <= 0) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool readable(int wait_ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) > 0;
  }
  // Whether the peer closes (or resets) the connection within the wait,
  // with nothing left to read before the close.
  bool peer_closed(int wait_ms = kRawWaitMs) const {
    if (!readable(wait_ms)) return false;
    char c = 0;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
  // Everything until the peer closes (or a wait for more runs out).
  std::string read_to_close(int wait_ms = kRawWaitMs) {
    std::string out;
    char buf[16 * 1024];
    while (readable(wait_ms)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // One answer's head, up to and including its blank line.
  std::string read_head() {
    std::string out;
    char c = 0;
    while (out.find("\r\n\r\n") == std::string::npos && readable(kRawWaitMs)) {
      if (::recv(fd_, &c, 1, 0) != 1) break;
      out.push_back(c);
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The status of the first answer in `text`; 0 when there is none.
inline int status_of(std::string_view text) {
  if (!text.starts_with("HTTP/1.1 ") || text.size() < 12) return 0;
  return std::stoi(std::string(text.substr(9, 3)));
}

}  // namespace velk::testing
