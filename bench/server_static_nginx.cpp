// The client files through the whole middleware stack of the local server
// against nginx serving the same bytes, both measured in the same run by
// wrk with 64 connections; the server, nginx (one worker) and wrk each
// pinned to a core of their own. Needs nginx and wrk (scripts/setup
// installs them for this benchmark only); skipped without.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_server.hpp"
#include "src/routes/static_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kServerCore = 1;
constexpr int kLoadCore = 2;
// Short rounds, ours and nginx's taking turns, and the median of the
// rounds' ratios: a shared machine's load moves within seconds, and turns
// spread it over both sides.
constexpr const char* kDuration = "1s";
constexpr int kRounds = 7;

std::optional<fs::path> program(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& out = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// nginx in the foreground, one process, serving `root` on `port`.
class Nginx {
 public:
  Nginx(const fs::path& binary, const fs::path& dir, std::uint16_t port) {
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << (dir / "error.log").string()
         << ";\npid " << (dir / "nginx.pid").string() << ";\nevents { worker_connections 1024; }\nhttp {\n"
         << "  access_log off;\n  client_body_temp_path " << dir.string() << ";\n  proxy_temp_path " << dir.string()
         << ";\n  fastcgi_temp_path " << dir.string() << ";\n  uwsgi_temp_path " << dir.string()
         << ";\n  scgi_temp_path " << dir.string() << ";\n  types { text/css css; application/javascript js; }\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "root").string() << "; }\n}\n";
    conf.close();
    pid_ = spawn({"/usr/bin/taskset", "-c", std::to_string(kServerCore), binary.string(), "-p", dir.string(), "-c",
                  (dir / "nginx.conf").string()});
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    wait_for(pid_);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

struct Load {
  double requests_per_second = 0;
  double p99_ms = 0;
};

// wrk on its own core, 64 connections; none when it fails.
std::optional<Load> load(const fs::path& wrk, const fs::path& dir, const std::string& url) {
  const fs::path out = dir / "wrk.out";
  const pid_t pid = spawn({"/usr/bin/taskset", "-c", std::to_string(kLoadCore), wrk.string(), "-t1", "-c64",
                           std::string("-d") + kDuration, "--latency", url},
                          out);
  if (pid <= 0 || wait_for(pid) != 0) return std::nullopt;
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  Load l;
  if (!std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::nullopt;
  l.requests_per_second = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
    const double v = std::stod(m[1]);
    l.p99_ms = m[2] == "us" ? v / 1000 : m[2] == "s" ? v * 1000 : v;
  }
  if (text.find("Non-2xx") != std::string::npos) return std::nullopt;
  return l;
}

bool wait_until_listening(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Goal: at least 0.8× nginx's requests per second.
void against_nginx(benchmark::State& state, std::string_view file, std::string_view path) {
  const auto nginx_binary = program("nginx");
  const auto wrk = program("wrk");
  if (!nginx_binary || !wrk || ::access("/usr/bin/taskset", X_OK) != 0) {
    state.SkipWithError("nginx, wrk or taskset is not installed");
    return;
  }
  const auto* served = velk::routes::static_files::find(velk::routes::static_files::embedded(), file);
  if (served == nullptr) {
    state.SkipWithError("file not compiled in");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("velk-bench-nginx-" + std::to_string(::getpid()));
  fs::create_directories(dir / "root" / fs::path(path).parent_path().relative_path());
  std::ofstream(dir / "root" / fs::path(path).relative_path(), std::ios::binary) << served->body;

  velk::bench::LocalServer server;
  if (!server.started()) {
    state.SkipWithError("local server failed to start");
    return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(kServerCore, &one);
  pthread_setaffinity_np(server.thread().native_handle(), sizeof one, &one);
  const std::uint16_t nginx_port = free_port();
  std::vector<Load> ours;
  std::vector<Load> theirs;
  std::vector<double> ratios;
  {
    Nginx nginx(*nginx_binary, dir, nginx_port);
    if (!nginx.running() || !wait_until_listening(nginx_port)) {
      state.SkipWithError("nginx did not start");
      return;
    }
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        auto a = load(*wrk, dir, server.url(path));
        auto b = load(*wrk, dir, "http://127.0.0.1:" + std::to_string(nginx_port) + std::string(path));
        if (!a || !b) break;
        ours.push_back(*a);
        theirs.push_back(*b);
        ratios.push_back(a->requests_per_second / b->requests_per_second);
      }
    }
  }
  fs::remove_all(dir);
  if (ratios.size() != static_cast<std::size_t>(kRounds)) {
    state.SkipWithError("wrk failed");
    return;
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const auto field = [](const std::vector<Load>& loads, double Load::*member) {
    std::vector<double> v;
    for (const auto& l : loads) v.push_back(l.*member);
    return v;
  };
  const double ratio = median(ratios);
  state.counters["ours_rps"] = median(field(ours, &Load::requests_per_second));
  state.counters["nginx_rps"] = median(field(theirs, &Load::requests_per_second));
  state.counters["ours_p99_ms"] = median(field(ours, &Load::p99_ms));
  state.counters["nginx_p99_ms"] = median(field(theirs, &Load::p99_ms));
  state.counters["ratio"] = ratio;
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["goal"] = 0.8;
  state.counters["meets_goal"] = ratio >= 0.8 ? 1 : 0;
}

void BM_StyleSheetAgainstNginx(benchmark::State& state) { against_nginx(state, "style.css", "/static/style.css"); }
BENCHMARK(BM_StyleSheetAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ServiceWorkerAgainstNginx(benchmark::State& state) { against_nginx(state, "sw.js", "/sw.js"); }
BENCHMARK(BM_ServiceWorkerAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
