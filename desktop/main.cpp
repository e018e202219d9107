// Process entry.
#include <cstdio>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "src/child.hpp"
#include "src/config.hpp"
#include "src/startup.hpp"

int main(int argc, char** argv) {
  // The child mode comes before anything else: the server starts this same
  // executable to read a sheet PDF, and it must do nothing but that.
  if (argc > 1 && std::string_view(argv[1]) == "--extract-sheet") velk::extract_sheet_child();

  boost::asio::io_context io;
  // No window yet: the server runs until the process is stopped. The local
  // token is the window's to present; it is not printed.
  auto handle = velk::start_local_persistent(io, velk::config::Config::from_env(), {});
  if (!handle) {
    std::fputs("local server failed to start\n", stderr);
    return 1;
  }
  std::printf("velk: local server on http://%s:%u/\n", handle->addr.address.c_str(),
              static_cast<unsigned>(handle->addr.port));
  std::fflush(stdout);
  io.run();
  return 0;
}
