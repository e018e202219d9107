#include "src/support/blocking.hpp"

namespace velk::blocking {

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool threads(kPoolThreads);
  return threads;
}

}  // namespace velk::blocking
