// The program's start: the sheet child mode from exec to exit on an empty
// input, and the program without a display from exec to its first answer,
// with its resident memory then. Each goal is a ratio to its budget in the
// same run (at most 1 meets it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kChildBudgetMs = 50;
constexpr double kFirstAnswerBudgetMs = 150;
constexpr double kResidentBudgetMb = 35;

void report(benchmark::State& state, const char* name, double value, double budget) {
  state.counters[name] = value;
  state.counters[std::string(name) + "_budget"] = budget;
  state.counters[std::string(name) + "_ratio"] = value / budget;
}

// The program with a bare environment: no display, its own home.
pid_t spawn_program(const std::vector<std::string>& args, int in_fd, int out_fd, const fs::path& home) {
  std::vector<std::string> env_text = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Goal: the child mode's exec-to-exit on an empty input under 50 ms.
void BM_SheetChildExecToExit(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("velk-bench-start-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const pid_t pid = spawn_program({VELK_EXE, "--extract-sheet"}, null_in, null_out, home);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    total += ms_since(start);
    ++runs;
  }
  ::close(null_in);
  ::close(null_out);
  fs::remove_all(home);
  report(state, "exec_to_exit_ms", total / runs, kChildBudgetMs);
}
BENCHMARK(BM_SheetChildExecToExit)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

std::optional<std::uint16_t> port_of(const std::string& line) {
  const auto colon = line.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

// One GET of "/sw.js" on a fresh connection: true once the status line came.
bool first_answer(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string request =
      "GET /sw.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ok = ok && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char buf[16] = {};
  ok = ok && ::read(fd, buf, sizeof buf) > 0 && std::string_view(buf, 12) == "HTTP/1.1 200";
  ::close(fd);
  return ok;
}

double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// Goals: exec to the first answer under 150 ms; under 35 MB resident then.
void BM_ProgramExecToFirstAnswer(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("velk-bench-start-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const int null_in = ::open("/dev/null", O_RDONLY);
  double total_ms = 0;
  double total_mb = 0;
  int runs = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) break;
    const auto start = Clock::now();
    const pid_t pid = spawn_program({VELK_EXE}, null_in, out[1], home);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto port = port_of(line.substr(0, line.find_last_not_of('/') + 1));
    const bool answered = pid > 0 && port && first_answer(*port);
    total_ms += ms_since(start);
    if (pid > 0) {
      total_mb += resident_mb(pid);
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (!answered) {
      state.SkipWithError("the program gave no answer");
      break;
    }
    ++runs;
  }
  ::close(null_in);
  fs::remove_all(home);
  if (runs == 0) return;
  report(state, "exec_to_first_answer_ms", total_ms / runs, kFirstAnswerBudgetMs);
  report(state, "resident_mb", total_mb / runs, kResidentBudgetMb);
}
BENCHMARK(BM_ProgramExecToFirstAnswer)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
