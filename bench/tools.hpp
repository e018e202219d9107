// Small helpers of the benchmarks that start outside programs (their ports
// are tests/support/loopback's).
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace velk::bench {

// What the shell command writes on standard output; none when it cannot
// be started.
inline std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  return output;
}

}  // namespace velk::bench
