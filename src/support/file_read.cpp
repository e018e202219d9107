/*
 * Opens the path without blocking, checks the open descriptor rather than the path, then reads in
 * chunks up to the cap. Checking the descriptor means the file judged is the file read, even if
 * the path is replaced meanwhile. Errors come back as a Failure value, which describe turns into
 * French text.
 */
#include "src/support/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velk::support::file_read {

namespace {

// Closes the descriptor on every return path of read_capped; a failed open leaves -1, which isn't
// closed.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string_view describe(Failure failure) {
  switch (failure) {
    case Failure::Missing: return "absent";
    case Failure::NotRegular: return "pas un fichier ordinaire";
    case Failure::TooLarge: return "trop grand";
    case Failure::Unreadable: return "illisible";
  }
  return "illisible";
}

velk_core::Result<std::string, Failure> read_capped(const std::filesystem::path& path, std::size_t cap_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return velk_core::err(Failure::Missing);
    // Opening a socket gives ENXIO; a directory usually opens read-only and is refused by the
    // S_ISREG test below.
    if (errno == EISDIR || errno == ENXIO) return velk_core::err(Failure::NotRegular);
    return velk_core::err(Failure::Unreadable);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return velk_core::err(Failure::Unreadable);
  if (!S_ISREG(st.st_mode)) return velk_core::err(Failure::NotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > cap_bytes) return velk_core::err(Failure::TooLarge);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any byte came, so it is tried again.
      if (errno == EINTR) continue;
      return velk_core::err(Failure::Unreadable);
    }
    if (n == 0) break;
    // A file that grew since fstat is held to the cap as well.
    if (out.size() + static_cast<std::size_t>(n) > cap_bytes) return velk_core::err(Failure::TooLarge);
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace velk::support::file_read
