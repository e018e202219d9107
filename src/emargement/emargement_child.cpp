#include "src/emargement/emargement_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/unicode.hpp"
#include "src/support/log.hpp"
#include "src/support/sanitizers.hpp"

namespace velk::emargement {

namespace {

namespace unicode = velk_core::unicode;

constexpr std::string_view kEmargementChildLog = "velk::emargement::emargement_child";

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A started child that is killed and reaped unless it was waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The wait status once the child has ended, none while it runs.
  std::optional<int> poll_exit() {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::nullopt;
    pid_ = -1;
    return r < 0 ? -1 : status;
  }

 private:
  pid_t pid_;
};

// A posix_spawn parameter object, destroyed with its scope.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnParameter {
 public:
  SpawnParameter() { Init(&value_); }
  SpawnParameter(const SpawnParameter&) = delete;
  SpawnParameter& operator=(const SpawnParameter&) = delete;
  ~SpawnParameter() { Destroy(&value_); }
  T* get() { return &value_; }

 private:
  T value_;
};
using SpawnActions =
    SpawnParameter<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnParameter<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// What a child writes on standard error: the first bytes, up to the cap,
// and how many it wrote in all. The rest is read and dropped, so a child
// that says much never blocks on a full pipe.
struct ChildErrors {
  std::string kept;
  std::size_t total = 0;
  bool sanitizer_report = false;  // the child ended with kSanitizerReportStatus in a sanitizer build

  void read_from(Fd& pipe) {
    char buffer[4096];
    const ssize_t n = read(pipe.get(), buffer, sizeof buffer);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      total += got;
      kept.append(buffer, std::min(got, kChildErrorLimitBytes - std::min(kept.size(), kChildErrorLimitBytes)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      pipe.reset();
    }
  }
};

// The child's environment: none of the server's settings, whose values
// include the signature keys and service tokens. A sanitizer build passes
// its sanitizers' options on, so that the child's reports follow the same
// rules (suppressions, halting) as the parent's.
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  if (!support::kSanitizedBuild) return out;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

// The exchange with one child; what it writes on standard error goes to
// `errors`.
ChildRun exchange(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds limit,
                  ChildErrors& errors) {
  // Failures of the file itself; the others say `transient`.
  const ChildRun no_text{};
  const ChildRun try_later{std::nullopt, true, {}};
  if (argv.empty()) return try_later;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  // The input side is a socket so that a child closing its input early gives
  // EPIPE on send(MSG_NOSIGNAL) instead of a SIGPIPE in the server.
  int in_pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return try_later;
  Fd to_child(in_pair[0]), child_in(in_pair[1]);
  shutdown(child_in.get(), SHUT_WR);
  shutdown(to_child.get(), SHUT_RD);
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return try_later;
  Fd from_child(out_pipe[0]), child_out(out_pipe[1]);
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return try_later;
  Fd errors_from_child(err_pipe[0]), child_err(err_pipe[1]);

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), child_out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), child_err.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // Signals the server ignores or blocks are back to normal in the child.
  SpawnAttributes attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment = child_environment();
  std::vector<char*> env;
  for (std::string& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), env.data()) != 0) return try_later;
  Child child(pid);
  // Readable once the child has ended: the wait for its exit is a poll on
  // it, bounded by the same deadline.
  Fd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  child_in.reset();
  child_out.reset();
  child_err.reset();

  // Write the input and read both outputs together: a child may start
  // writing before it has read everything, and none of the three pipes
  // must block the others.
  std::string output;
  std::size_t written = 0;
  if (input.empty()) to_child.reset();
  while (from_child.get() >= 0 || errors_from_child.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return try_later;
    pollfd fds[3] = {{from_child.get(), POLLIN, 0}, {errors_from_child.get(), POLLIN, 0}, {to_child.get(), POLLOUT, 0}};
    const int ready = poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return try_later;
    }
    if (fds[2].revents != 0) {
      const ssize_t n = send(to_child.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A child that stops reading has had all it wanted: the rest is dropped.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) to_child.reset();
    }
    if (fds[1].revents != 0) errors.read_from(errors_from_child);
    if (fds[0].revents != 0) {
      char buffer[65536];
      const ssize_t n = read(from_child.get(), buffer, sizeof buffer);
      if (n > 0) {
        if (output.size() + static_cast<std::size_t>(n) > kChildOutputLimitBytes) return no_text;
        output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        from_child.reset();
      }
    }
  }
  to_child.reset();

  std::optional<int> status;
  while (!(status = child.poll_exit())) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || exited.get() < 0) return try_later;
    pollfd fd{exited.get(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) < 0 && errno != EINTR)
      return try_later;
  }
  // A death by signal (a crash, a limit, the machine short of memory) may
  // not happen again; a failure status is the file's.
  if (!WIFEXITED(*status)) return try_later;
  if (support::kSanitizedBuild && WEXITSTATUS(*status) == kSanitizerReportStatus) errors.sanitizer_report = true;
  if (WEXITSTATUS(*status) != 0) return no_text;
  if (!unicode::is_valid_utf8(output) || unicode::trim(output).empty()) return no_text;
  return ChildRun{std::move(output), false, {}};
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds limit) {
  ChildErrors errors;
  ChildRun run = exchange(argv, input, limit, errors);
  if (errors.total > 0) {
    support::log::warn(kEmargementChildLog, "emargement: sheet reader wrote on standard error",
                       {{"bytes", std::to_string(errors.total)}, {"text", errors.kept}});
  }
  if (errors.sanitizer_report) {
    // The child's report is this process's: it ends the same way.
    std::fprintf(stderr, "sheet reader child: sanitizer report (status %d):\n%s\n", kSanitizerReportStatus,
                 errors.kept.c_str());
    std::fflush(stderr);
    std::abort();
  }
  run.errors = std::move(errors.kept);
  return run;
}

std::optional<std::string> run_sheet_child(const std::vector<std::string>& argv, std::string_view input,
                                           std::chrono::milliseconds limit) {
  return run_child(argv, input, limit).text;
}

std::vector<std::string> own_extraction_command() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  return {self.string(), "--extract-sheet"};
}


}  // namespace velk::emargement
