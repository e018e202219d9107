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
#include <filesystem>
#include <system_error>

#include "core/unicode.hpp"

namespace velk::emargement {

namespace {

namespace unicode = velk_core::unicode;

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

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds limit) {
  // Failures of the file itself; the others say `transient`.
  const ChildRun no_text{};
  const ChildRun try_later{std::nullopt, true};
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

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), child_out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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
  // The child parses an untrusted file: it gets none of the server's
  // settings, whose values include the signature keys and service tokens.
  char* no_environment[] = {nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), no_environment) != 0) return try_later;
  Child child(pid);
  // Readable once the child has ended: the wait for its exit is a poll on
  // it, bounded by the same deadline.
  Fd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  child_in.reset();
  child_out.reset();

  // Write the input and read the output together: a child may start writing
  // before it has read everything, and neither side must block the other.
  std::string output;
  std::size_t written = 0;
  if (input.empty()) to_child.reset();
  while (from_child.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return try_later;
    pollfd fds[2] = {{from_child.get(), POLLIN, 0}, {to_child.get(), POLLOUT, 0}};
    const nfds_t count = to_child.get() >= 0 ? 2 : 1;
    const int ready = poll(fds, count, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return try_later;
    }
    if (count == 2 && fds[1].revents != 0) {
      const ssize_t n = send(to_child.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A child that stops reading has had all it wanted: the rest is dropped.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) to_child.reset();
    }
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
  if (WEXITSTATUS(*status) != 0) return no_text;
  if (!unicode::is_valid_utf8(output) || unicode::trim(output).empty()) return no_text;
  return ChildRun{std::move(output), false};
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



std::optional<std::string> extract_in_child(std::string pdf) {
  const std::vector<std::string> command = own_extraction_command();
  if (command.empty()) return std::nullopt;
  return run_sheet_child(command, pdf);
}

}  // namespace velk::emargement
