/*
 * Publishes new file content through a temporary file beside the target and clears away
 * temporaries of earlier runs. The writer and the sweep meet only in the file name: one function
 * builds it, another takes it apart again, and both use the same suffix and digit count. Errors
 * travel as codes taken from errno.
 */
#include "src/support/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/ascii.hpp"
#include "src/support/random_id.hpp"

namespace velk::support::private_file {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kUniqueBytes = 8;  // 16 hex digits

bool is_hex(std::string_view text) {
  for (char c : text) {
    if (!velk_core::ascii::is_lower_hex_digit(c)) return false;
  }
  return true;
}

velk_core::Status<std::error_code> failed(int err) {
  return velk_core::err(std::error_code(err, std::generic_category()));
}

}  // namespace

std::string temporary_name(std::string_view stem) {
  return std::string(stem) + "." + random_id::random_hex(kUniqueBytes) + std::string(kTempSuffix);
}

// With "x.0123456789abcdef.tmp", 18 characters remain once the suffix is gone, the dot stands at
// index 1, and cutting 17 more leaves "x". "x.tmp" skips that cut and also gives "x"; ".tmp" gives
// none.
std::optional<std::string_view> temporary_stem(std::string_view name) {
  if (!name.ends_with(kTempSuffix)) return std::nullopt;
  name.remove_suffix(kTempSuffix.size());
  const std::size_t unique = kUniqueBytes * 2;
  // The size test comes first: it keeps the index in range and leaves at least one character of
  // stem.
  if (name.size() > unique + 1 && name[name.size() - unique - 1] == '.' && is_hex(name.substr(name.size() - unique)))
    name.remove_suffix(unique + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

int remove_stale_temporaries(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours) {
  int left = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that cannot be opened, or does not exist, counts as having nothing left over.
  if (ec) return 0;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto stem = temporary_stem(name);
    if (!stem || !ours(*stem)) continue;
    std::error_code status_ec;
    // symlink_status looks at the entry itself, so a link to a regular file is counted and stays.
    if (it->symlink_status(status_ec).type() != std::filesystem::file_type::regular) {
      ++left;
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
  return left;
}

velk_core::Status<std::error_code> replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                           std::optional<std::int64_t> modified) {
  // A bare file name has an empty parent path, which could not be opened for the folder sync at
  // the end. Sharing the target's folder also keeps the rename within one directory.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temp = dir / temporary_name(target.stem().string());
  // O_EXCL: whatever is at that name already is not ours; O_NOFOLLOW and
  // O_NONBLOCK: a link is not followed and a FIFO never holds the open.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return failed(errno);
  // The error code comes in by value, read from errno before close and unlink can overwrite it.
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failed(err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return give_up(errno);
  if (!S_ISREG(st.st_mode)) return give_up(EINVAL);
  std::size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from what was accepted; a call
  // interrupted by a signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Set after the last write, which would itself move the time. 1'500'000'000 becomes 1 second and
  // 500'000'000 nanoseconds.
  if (modified) {
    const timespec at{static_cast<time_t>(*modified / 1'000'000'000), static_cast<long>(*modified % 1'000'000'000)};
    const timespec times[2] = {at, at};
    if (::futimens(fd, times) != 0) return give_up(errno);
  }
  // The rename must not publish a file whose bytes are still in flight.
  if (::fsync(fd) != 0) return give_up(errno);
  // give_up would close the descriptor a second time, so this path only unlinks.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(err);
  }
  // The rename itself reaches the disk only with its folder.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error means that the new content is already in place but its rename may not be
  // on disk.
  if (dir_fd < 0) return failed(errno);
  const bool synced = ::fsync(dir_fd) == 0;
  const int sync_error = errno;
  ::close(dir_fd);
  if (!synced) return failed(sync_error);
  return velk_core::Unit{};
}

}  // namespace velk::support::private_file
