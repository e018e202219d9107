#include "src/app/child.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/emargement/pdf.hpp"
#include "src/emargement/emargement_child.hpp"
#include "src/support/sanitizers.hpp"

// The sanitizers' runtime, when the build has one: it calls this hook after
// writing its report and before ending the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace velk::app {

namespace {

// The parser handles an untrusted file: bound what it may take. A sheet is
// one page of at most 8 MiB, far below either limit; the wall-clock limit
// is the parent's.
constexpr rlim_t kChildAddressSpaceBytes = rlim_t{1} << 30;
constexpr rlim_t kChildCpuSeconds = 20;

// The address and thread sanitizers reserve terabytes of address space for
// their shadow memory: under them the address-space limit would stop the
// child before it starts, so sanitizer builds go without it.
constexpr bool kLimitAddressSpace = !support::kSanitizedBuild;

// Status 1 tells the parent the file has no text; a sanitizer's report ends
// the child with another one, so that it never reads as the file's.
static_assert(emargement::kSanitizerReportStatus == EX_SOFTWARE);

void end_after_sanitizer_report() { _exit(emargement::kSanitizerReportStatus); }

void confine() {
  if (kLimitAddressSpace) {
    const rlimit memory{kChildAddressSpaceBytes, kChildAddressSpaceBytes};
    setrlimit(RLIMIT_AS, &memory);
  }
  // Past the soft limit SIGXCPU ends the process, past the hard one SIGKILL.
  const rlimit cpu{kChildCpuSeconds, kChildCpuSeconds + 1};
  setrlimit(RLIMIT_CPU, &cpu);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // Whatever the parent left open (its sockets, its files) is none of the
  // parser's business. Standard error stays: the child writes nothing there
  // itself, and what a library or a sanitizer writes reaches the parent's
  // log.
  close_range(3, ~0U, 0);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(&end_after_sanitizer_report);
  // The child does not outlive the server thread that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

std::optional<std::string> read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int run() {
  confine();
  const std::optional<std::string> pdf = read_all(STDIN_FILENO);
  if (!pdf) return EXIT_FAILURE;
  const std::optional<std::string> text = velk_core::emargement::pdf::extract_sheet_text(*pdf);
  if (!text) return EXIT_FAILURE;
  return write_all(STDOUT_FILENO, *text) ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

void extract_sheet_child() {
  // Everything went out through write(2); there is nothing to flush and no
  // destructor worth running.
  std::_Exit(run());
}

}  // namespace velk::app
