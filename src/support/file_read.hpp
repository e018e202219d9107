// Reading a small file the program depends on (settings, sealed session, key
// file) without trusting what sits at its path: a FIFO, a device or a
// directory is never opened for reading (the open does not block, and the
// descriptor is checked before any byte is read), and no more than a cap is
// ever read into memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velk::support::file_read {

enum class Failure {
  Missing,     // nothing at the path
  NotRegular,  // a directory, FIFO, socket or device
  TooLarge,    // more bytes than the cap
  Unreadable,  // any other error (permissions, I/O)
};

std::string_view describe(Failure failure);

// The whole content of the regular file at `path`, at most `cap_bytes` long.
velk_core::Result<std::string, Failure> read_capped(const std::filesystem::path& path, std::size_t cap_bytes);

}  // namespace velk::support::file_read
