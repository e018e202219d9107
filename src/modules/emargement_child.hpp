// Sheet text through a child process of the program itself: the PDF goes to
// its standard input, the text comes back on its standard output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::modules::emargement {

// How long a child may take before it is killed and the sheet has no text.
inline constexpr std::chrono::milliseconds kChildTimeLimit{20'000};
// A page of sheet text is a few kilobytes; a child writing more than this is
// not extracting a sheet and is stopped.
inline constexpr std::size_t kChildOutputLimitBytes = std::size_t{16} << 20;

// The sheet text of a PDF, extracted by the running executable started with
// "--extract-sheet"; none when the child cannot start, fails, dies, runs past
// the time limit, or writes nothing but white space or invalid UTF-8.
// Blocks the calling thread for the child's lifetime (at most the limit).
std::optional<std::string> extract_in_child(std::string pdf);

// The same exchange with any program: `argv[0]` is its path (no shell, no
// PATH search). Standard error goes to /dev/null; the child inherits the
// environment and working directory but no other descriptor.
std::optional<std::string> run_sheet_child(const std::vector<std::string>& argv, std::string_view input,
                                           std::chrono::milliseconds limit = kChildTimeLimit);

}  // namespace velk::modules::emargement
