// The program's start, timed by a launcher on another core than the
// program's, as a desktop launcher or a shell starts it: the sheet child
// mode from exec to exit on a real sheet PDF, and the program without a
// display from exec to its first answer, with its resident memory then,
// beside nginx (one process, tuned as bench/nginx.hpp says) started the same
// way in the same run and serving the same file, the service worker's
// bytes. The launcher takes the first processor the benchmark may run on,
// the programs the second (run it under `taskset -c A,B`). Each figure is
// the median of the runs, with their fastest and slowest as `<name>_min`
// and `<name>_max`; each `_ratio` is to the goal's budget or reference (at
// most the goal meets it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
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

#include "bench/nginx.hpp"
#include "src/routes/static_files.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/sheet_pdf.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Goals: the child's exec to exit under this; the program's exec to its
// first answer at most this many times nginx's, and under this resident
// size once answering.
constexpr double kChildBudgetMs = 50;
constexpr double kFirstAnswerAgainstNginx = 1.2;
constexpr double kResidentBudgetMb = 10;

// The runs' median (a start that met a busy machine moves it little), with
// the fastest and slowest runs beside it.
double median_of(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  const std::size_t n = runs.size();
  return n % 2 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
}
void figure(benchmark::State& state, const std::string& name, const std::vector<double>& runs) {
  state.counters[name] = median_of(runs);
  state.counters[name + "_min"] = *std::min_element(runs.begin(), runs.end());
  state.counters[name + "_max"] = *std::max_element(runs.begin(), runs.end());
}
void goal(benchmark::State& state, const std::string& name, double value, double goal_value) {
  state.counters[name + "_goal"] = goal_value;
  state.counters[name + "_ratio"] = value / goal_value;
}

// The launcher's processor and the programs' one: the first two the
// benchmark may run on; the same one when it was given one only.
struct Cores {
  int launcher = -1;
  int program = -1;
};
Cores cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
  }
  if (cpus.empty()) return {};
  return {cpus[0], cpus.size() > 1 ? cpus[1] : cpus[0]};
}
void pin_self(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The program with a bare environment (no display, its own home) on
// `cores.program`: the launcher moves there for the spawn, which the child
// inherits, and back.
pid_t spawn_program(const Cores& cores, const std::vector<std::string>& args, int in_fd, int out_fd,
                    const fs::path& home) {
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
  pin_self(cores.program);
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
  pin_self(cores.launcher);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Goal: the child mode's exec to exit on a one-page sheet PDF, its text
// written, under 50 ms.
void BM_SheetChildExecToExit(benchmark::State& state) {
  const Cores at = cores();
  pin_self(at.launcher);
  const fs::path home = fs::temp_directory_path() / ("velk-bench-start-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const fs::path sheet = home / "sheet.pdf";
  std::ofstream(sheet, std::ios::binary) << velk_test::make_pdf({velk_test::official_sheet_page()});
  std::vector<double> runs;
  for (auto _ : state) {
    const int in = ::open(sheet.c_str(), O_RDONLY);
    int out[2];
    if (in < 0 || ::pipe(out) != 0) {
      state.SkipWithError("cannot open the sheet");
      break;
    }
    const auto start = Clock::now();
    const pid_t pid = spawn_program(at, {VELK_EXE, "--extract-sheet"}, in, out[1], home);
    ::close(out[1]);
    const std::string text = read_all(out[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    runs.push_back(ms_since(start));
    ::close(out[0]);
    ::close(in);
    if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text != velk_test::kOfficialSheetText) {
      state.SkipWithError("the child did not give the sheet's text");
      break;
    }
  }
  fs::remove_all(home);
  if (runs.empty()) return;
  state.SetLabel("budget: 50 ms; launcher on cpu " + std::to_string(at.launcher) + ", child on cpu " +
                 std::to_string(at.program));
  figure(state, "exec_to_exit_ms", runs);
  goal(state, "exec_to_exit_ms", median_of(runs), kChildBudgetMs);
}
BENCHMARK(BM_SheetChildExecToExit)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

std::optional<std::uint16_t> port_of(const std::string& line) {
  const auto colon = line.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

// One GET of "/sw.js" on a fresh connection: true once the whole answer
// came, a 200 with `body`.
bool first_answer(std::uint16_t port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string request =
      "GET /sw.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ok = ok && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  const std::string answer = ok ? read_all(fd) : std::string();
  ::close(fd);
  const auto head_end = answer.find("\r\n\r\n");
  return answer.starts_with("HTTP/1.1 200") && head_end != std::string::npos &&
         std::string_view(answer).substr(head_end + 4) == body;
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
       << "http {\n  access_log off;\n  types { application/javascript js; }\n" << velk::bench::kNginxTunedHttp
       << "  server { listen 127.0.0.1:" << port << "; root " << root.string() << "; }\n}\n";
}

struct Started {
  double first_answer_ms = 0;
  double resident_mb = 0;
  bool answered = false;
};

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Ours: the port comes on its first line of output.
Started start_ours(const Cores& at, const fs::path& home, int null_in, const std::string& body) {
  Started out;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return out;
  const auto start = Clock::now();
  const pid_t pid = spawn_program(at, {VELK_EXE}, null_in, pipe_fds[1], home);
  ::close(pipe_fds[1]);
  std::string line;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(pipe_fds[0]);
  const auto port = port_of(line.substr(0, line.find_last_not_of('/') + 1));
  out.answered = pid > 0 && port && first_answer(*port, body);
  out.first_answer_ms = ms_since(start);
  if (pid > 0) {
    out.resident_mb = resident_mb(pid);
    stop(pid);
  }
  return out;
}

// nginx says nothing when it listens: its port is asked until it answers,
// every 50 µs, from the launcher's own core.
Started start_nginx(const Cores& at, const fs::path& nginx, const fs::path& prefix, std::uint16_t port, int null_in,
                    int null_out, const std::string& body) {
  Started out;
  const auto start = Clock::now();
  const pid_t pid = spawn_program(
      at, {nginx.string(), "-p", prefix.string(), "-c", (prefix / "nginx.conf").string()}, null_in, null_out, prefix);
  if (pid <= 0) return out;
  const auto give_up = start + std::chrono::seconds(10);
  while (!(out.answered = first_answer(port, body)) && Clock::now() < give_up) ::usleep(50);
  out.first_answer_ms = ms_since(start);
  out.resident_mb = resident_mb(pid);
  stop(pid);
  return out;
}

// Ours and nginx in turn, each run against the nginx run next to it in
// time. Goals: exec to the first answer at most 1.2× nginx's; under 10 MB
// resident then.
void BM_ProgramExecToFirstAnswer(benchmark::State& state) {
  const Cores at = cores();
  pin_self(at.launcher);
  const auto* served = velk::routes::static_files::find(velk::routes::static_files::embedded(), "sw.js");
  const auto nginx = nginx_program();
  if (served == nullptr || !nginx) {
    state.SkipWithError(served == nullptr ? "sw.js is not compiled in" : "nginx is not installed");
    return;
  }
  const std::string body(served->body);
  const fs::path home = fs::temp_directory_path() / ("velk-bench-start-" + std::to_string(::getpid()));
  const fs::path prefix = home / "nginx";
  fs::create_directories(prefix / "root");
  std::ofstream(prefix / "root" / "sw.js", std::ios::binary) << body;
  const std::uint16_t nginx_port = velk::testing::free_port();
  write_nginx_config(prefix, prefix / "root", nginx_port);
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  std::vector<double> ours_ms, ours_mb, nginx_ms, nginx_mb, ratios;
  for (auto _ : state) {
    const Started ours = start_ours(at, home, null_in, body);
    const Started theirs = start_nginx(at, *nginx, prefix, nginx_port, null_in, null_out, body);
    if (!ours.answered || !theirs.answered) {
      state.SkipWithError(ours.answered ? "nginx gave no answer" : "the program gave no answer");
      break;
    }
    ours_ms.push_back(ours.first_answer_ms);
    ours_mb.push_back(ours.resident_mb);
    nginx_ms.push_back(theirs.first_answer_ms);
    nginx_mb.push_back(theirs.resident_mb);
    ratios.push_back(ours.first_answer_ms / theirs.first_answer_ms);
  }
  ::close(null_in);
  ::close(null_out);
  fs::remove_all(home);
  if (ratios.empty()) return;
  state.SetLabel("reference: nginx, one process, tuned, serving the same sw.js (" + std::to_string(body.size()) +
                 " bytes); launcher on cpu " + std::to_string(at.launcher) + ", programs on cpu " +
                 std::to_string(at.program));
  figure(state, "exec_to_first_answer_ms", ours_ms);
  figure(state, "nginx_exec_to_first_answer_ms", nginx_ms);
  figure(state, "against_nginx", ratios);
  goal(state, "against_nginx", median_of(ratios), kFirstAnswerAgainstNginx);
  figure(state, "resident_mb", ours_mb);
  goal(state, "resident_mb", median_of(ours_mb), kResidentBudgetMb);
  figure(state, "nginx_resident_mb", nginx_mb);
}
BENCHMARK(BM_ProgramExecToFirstAnswer)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
