// An HTTPS server on 127.0.0.1 that keeps connections alive after an answer
// and, like a server closing its idle connections at its own pace, drops a
// kept connection at the moment the next request on it arrives. A fresh
// connection's request is answered (unless told otherwise), so a client
// that retries on a new connection gets through.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "src/http/client.hpp"

namespace velk::fakes {

class IdleCloser {
 public:
  // What a kept connection does with the request that arrives on it.
  enum class Cut {
    Reset,          // takes the first part of the request, then resets the connection
    Close,          // reads the request, then closes without a byte of answer
    PartialAnswer,  // reads the request, sends part of an answer, then resets
  };

  explicit IdleCloser(Cut cut, bool cut_fresh_too = false);
  ~IdleCloser();
  IdleCloser(const IdleCloser&) = delete;
  IdleCloser& operator=(const IdleCloser&) = delete;

  // Client settings that trust the test CA and send every host here.
  http::ClientOptions client_options(http::ClientOptions base = {}) const;

  std::size_t connections() const;  // accepted so far
  std::size_t requests() const;     // whose first bytes arrived, cut or not
  std::size_t answered() const;     // answered (counted as the answer goes out)

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::fakes
