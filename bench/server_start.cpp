// The program's start: the sheet child mode from exec to exit on an empty
// input, and the program without a display from exec to its first answer,
// with its resident memory then, beside nginx (one process) started the
// same way in the same run and serving the same file. Each figure is the
// median of the runs, with their fastest and slowest; each goal is a ratio
// to its budget or its reference (at most 1 meets it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kChildBudgetMs = 50;
// Goals: at most this many times nginx's exec to first answer, and under
// this resident size once answering.
constexpr double kFirstAnswerAgainstNginx = 3;
constexpr double kResidentBudgetMb = 15;

void report(benchmark::State& state, const char* name, double value, double budget) {
  state.counters[name] = value;
  state.counters[std::string(name) + "_budget"] = budget;
  state.counters[std::string(name) + "_ratio"] = value / budget;
}

// The runs' median (a start that met a busy machine moves it little), with
// the fastest and slowest runs beside it as `<name>_min` and `<name>_max`.
double median_of(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  const std::size_t n = runs.size();
  return n % 2 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
}
void spread(benchmark::State& state, const std::string& name, const std::vector<double>& runs) {
  state.counters[name + "_min"] = *std::min_element(runs.begin(), runs.end());
  state.counters[name + "_max"] = *std::max_element(runs.begin(), runs.end());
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
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = Clock::now();
    const pid_t pid = spawn_program({VELK_EXE, "--extract-sheet"}, null_in, null_out, home);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    runs.push_back(ms_since(start));
  }
  ::close(null_in);
  ::close(null_out);
  fs::remove_all(home);
  report(state, "exec_to_exit_ms", median_of(runs), kChildBudgetMs);
  spread(state, "exec_to_exit_ms", runs);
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

std::optional<fs::path> nginx_program() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(p, X_OK) == 0) return fs::path(p);
  }
  return std::nullopt;
}

// nginx as one process (no master, no daemon) serving `root`, its files of
// its own under `prefix`.
void write_nginx_config(const fs::path& prefix, const fs::path& root, std::uint16_t port) {
  std::ofstream conf(prefix / "nginx.conf");
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "error_log " << (prefix / "error.log").string() << ";\npid " << (prefix / "nginx.pid").string() << ";\n"
       << "events { worker_connections 64; }\n"
       << "http { access_log off; server { listen 127.0.0.1:" << port << "; root " << root.string() << "; } }\n";
}

struct Started {
  double first_answer_ms = 0;
  double resident_mb = 0;
  bool answered = false;
};

// Ours: the port comes on its first line of output.
Started start_ours(const fs::path& home, int null_in) {
  Started out;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return out;
  const auto start = Clock::now();
  const pid_t pid = spawn_program({VELK_EXE}, null_in, pipe_fds[1], home);
  ::close(pipe_fds[1]);
  std::string line;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(pipe_fds[0]);
  const auto port = port_of(line.substr(0, line.find_last_not_of('/') + 1));
  out.answered = pid > 0 && port && first_answer(*port);
  out.first_answer_ms = ms_since(start);
  if (pid > 0) {
    out.resident_mb = resident_mb(pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return out;
}

// nginx says nothing when it listens: its port is asked until it answers,
// every 50 µs, well below its start time.
Started start_nginx(const fs::path& nginx, const fs::path& prefix, std::uint16_t port, int null_in, int null_out) {
  Started out;
  const auto start = Clock::now();
  const pid_t pid = spawn_program({nginx.string(), "-p", prefix.string(), "-c", (prefix / "nginx.conf").string()},
                                  null_in, null_out, prefix);
  if (pid <= 0) return out;
  const auto give_up = start + std::chrono::seconds(10);
  while (!(out.answered = first_answer(port)) && Clock::now() < give_up) ::usleep(50);
  out.first_answer_ms = ms_since(start);
  out.resident_mb = resident_mb(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Ours and nginx in turn. Goals: exec to the first answer at most 3× nginx's;
// under 15 MB resident then.
void BM_ProgramExecToFirstAnswer(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("velk-bench-start-" + std::to_string(::getpid()));
  const fs::path prefix = home / "nginx";
  fs::create_directories(prefix);
  const auto nginx = nginx_program();
  const std::uint16_t nginx_port = velk::testing::free_port();
  if (nginx) {
    std::ofstream(prefix / "sw.js") << "self.addEventListener('fetch', () => {});\n";
    write_nginx_config(prefix, prefix, nginx_port);
  }
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  std::vector<double> ours_ms, ours_mb, nginx_ms, nginx_mb, ratios;
  for (auto _ : state) {
    const Started ours = start_ours(home, null_in);
    if (!ours.answered) {
      state.SkipWithError("the program gave no answer");
      break;
    }
    ours_ms.push_back(ours.first_answer_ms);
    ours_mb.push_back(ours.resident_mb);
    if (nginx) {
      const Started theirs = start_nginx(*nginx, prefix, nginx_port, null_in, null_out);
      if (!theirs.answered) {
        state.SkipWithError("nginx gave no answer");
        break;
      }
      nginx_ms.push_back(theirs.first_answer_ms);
      nginx_mb.push_back(theirs.resident_mb);
      // Each run against its own nginx run, next to it in time.
      ratios.push_back(ours.first_answer_ms / theirs.first_answer_ms);
    }
  }
  ::close(null_in);
  ::close(null_out);
  fs::remove_all(home);
  if (ours_ms.empty()) return;
  state.counters["exec_to_first_answer_ms"] = median_of(ours_ms);
  spread(state, "exec_to_first_answer_ms", ours_ms);
  report(state, "resident_mb", median_of(ours_mb), kResidentBudgetMb);
  if (!ratios.empty()) {
    state.counters["nginx_exec_to_first_answer_ms"] = median_of(nginx_ms);
    spread(state, "nginx_exec_to_first_answer_ms", nginx_ms);
    state.counters["nginx_resident_mb"] = median_of(nginx_mb);
    // At most 1 meets the goal: the median of the runs' ratios.
    state.counters["first_answer_goal_ratio"] = median_of(ratios) / kFirstAnswerAgainstNginx;
    spread(state, "first_answer_against_nginx", ratios);
  }
}
BENCHMARK(BM_ProgramExecToFirstAnswer)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
