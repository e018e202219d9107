// Sheet text through a child process of the program itself: the PDF goes to
// its standard input, the text comes back on its standard output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::emargement {

// How long a child may take before it is killed and the sheet has no text.
inline constexpr std::chrono::milliseconds kChildTimeLimit{20'000};
// A page of sheet text is a few kilobytes; a child writing more than this is
// not extracting a sheet and is stopped.
inline constexpr std::size_t kChildOutputLimitBytes = std::size_t{16} << 20;
// What the child writes on standard error goes to the log up to this many
// bytes; a sanitizer's report is a few kilobytes.
inline constexpr std::size_t kChildErrorLimitBytes = std::size_t{32} << 10;

// The status a child ends with when a sanitizer has reported in it (its
// death hook ends it so, EX_SOFTWARE); a failure status of the reader itself
// is 1. In a sanitizer build the parent does not take it for a file without
// text: it writes the child's report and aborts, so that the test or run
// that started the child fails. Without a sanitizer runtime nothing ends the
// child so, and the status is a failure like any other.
inline constexpr int kSanitizerReportStatus = 70;

// How a child run ended: its text, or none with whether the failure may pass
// on a later try (the child could not start, was killed at the time limit or
// died by a signal) rather than being the file's own (a failure status, no
// text, text that is not UTF-8). `errors` is what the child wrote on
// standard error, cut at the limit; the sheet reader itself writes nothing
// there, so anything in it is a library's or a sanitizer's last words.
struct ChildRun {
  std::optional<std::string> text;
  bool transient = false;
  std::string errors;
};

// The same exchange with any program: `argv[0]` is its path (no shell, no
// PATH search). Standard error is read beside the output and logged as a
// warning when the child wrote any. The child inherits the working
// directory, no descriptor besides its three standard ones, and an empty
// environment (none of the server's keys and tokens), but for the
// sanitizers' options in a sanitizer build.
ChildRun run_child(const std::vector<std::string>& argv, std::string_view input,
                   std::chrono::milliseconds limit = kChildTimeLimit);
std::optional<std::string> run_sheet_child(const std::vector<std::string>& argv, std::string_view input,
                                           std::chrono::milliseconds limit = kChildTimeLimit);

// The running executable started with "--extract-sheet"; empty when its path
// cannot be found.
std::vector<std::string> own_extraction_command();

}  // namespace velk::emargement
