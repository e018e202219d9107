// The client files through the whole middleware stack of the local server
// against nginx serving the same bytes, both measured in the same run by
// wrk with 64 connections, each file plain and gzip-coded (nginx sends a
// copy coded beforehand, the very bytes ours sends). On one core the server
// (its runtime one thread) faces one nginx worker; on two cores, its
// runtime on both faces nginx with a worker per core; wrk runs on cores of
// its own, as many as the server's. Needs nginx and wrk (scripts/setup
// installs them for this benchmark only); skipped without.
//
// The cores are parameters: VELK_BENCH_SERVER_CORES (default "1,2") and
// VELK_BENCH_LOAD_CORES (default "3,4"), comma-separated; a benchmark on N
// cores takes the first N of each list.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_server.hpp"
#include "bench/nginx.hpp"
#include "src/routes/static_files.hpp"
#include "src/web/coding.hpp"
#include "tests/support/loopback.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The cores of a list variable ("1,2"), or `fallback` when it is unset or
// holds no number.
std::vector<int> cores_from(const char* variable, std::vector<int> fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return fallback;
  std::vector<int> cores;
  std::string item;
  for (const char* c = text;; ++c) {
    if (*c == ',' || *c == '\0') {
      if (!item.empty()) cores.push_back(std::atoi(item.c_str()));
      item.clear();
      if (*c == '\0') break;
    } else {
      item += *c;
    }
  }
  return cores.empty() ? fallback : cores;
}

// "1,2" for taskset.
std::string core_list(const std::vector<int>& cores) {
  std::string out;
  for (int core : cores) out += (out.empty() ? "" : ",") + std::to_string(core);
  return out;
}

struct Cores {
  std::vector<int> server;
  std::vector<int> load;
};

// The first `count` cores of each list; none when a list is too short.
std::optional<Cores> cores_for(std::size_t count) {
  Cores cores{cores_from("VELK_BENCH_SERVER_CORES", {1, 2}), cores_from("VELK_BENCH_LOAD_CORES", {3, 4})};
  if (cores.server.size() < count || cores.load.size() < count) return std::nullopt;
  cores.server.resize(count);
  cores.load.resize(count);
  return cores;
}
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

// nginx in the foreground serving `root` on `port` from `cores`: one
// process for one core, else a master and a worker per core, tuned as it
// is deployed (bench/nginx.hpp). Coded copies ("name.gz") are sent as they
// are to clients that accept them.
class Nginx {
 public:
  Nginx(const fs::path& binary, const fs::path& dir, std::uint16_t port, const std::vector<int>& cores) {
    std::ofstream conf(dir / "nginx.conf");
    const bool one = cores.size() == 1;
    conf << "daemon off;\nmaster_process " << (one ? "off" : "on") << ";\nworker_processes " << cores.size()
         << ";\nerror_log " << (dir / "error.log").string()
         << ";\npid " << (dir / "nginx.pid").string() << ";\nevents { worker_connections 1024; }\nhttp {\n"
         << "  access_log off;\n  client_body_temp_path " << dir.string() << ";\n  proxy_temp_path " << dir.string()
         << ";\n  fastcgi_temp_path " << dir.string() << ";\n  uwsgi_temp_path " << dir.string()
         << ";\n  scgi_temp_path " << dir.string() << ";\n  types { text/css css; application/javascript js; }\n"
         << "  gzip_static on;\n" << velk::bench::kNginxTunedHttp
         << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "root").string() << "; }\n}\n";
    conf.close();
    pid_ = spawn({"/usr/bin/taskset", "-c", core_list(cores), binary.string(), "-p", dir.string(), "-c",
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

// wrk on its own cores, a thread each, 64 connections; none when it fails.
std::optional<Load> load(const fs::path& wrk, const fs::path& dir, const std::vector<int>& cores, bool gzip,
                         const std::string& url) {
  const fs::path out = dir / "wrk.out";
  std::vector<std::string> argv = {"/usr/bin/taskset", "-c", core_list(cores), wrk.string(),
                                   "-t" + std::to_string(cores.size()), "-c64", std::string("-d") + kDuration,
                                   "--latency"};
  if (gzip) {
    argv.push_back("-H");
    argv.push_back("Accept-Encoding: gzip");
  }
  argv.push_back(url);
  const pid_t pid = spawn(argv, out);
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
    if (velk::testing::accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs the calling thread, and the threads it starts, on `cores` until the
// object goes.
class Pinned {
 public:
  explicit Pinned(const std::vector<int>& cores) {
    ::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores) CPU_SET(core, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  }
  ~Pinned() { ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t before_{};
};

// Goal: at least nginx's requests per second (tuned, bench/nginx.hpp), on
// one core and on two.
constexpr double kAgainstNginxGoal = 1.0;
void against_nginx(benchmark::State& state, std::string_view file, std::string_view path, bool gzip) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto cores = cores_for(count);
  if (!cores) {
    state.SkipWithError("not enough cores named in VELK_BENCH_SERVER_CORES or VELK_BENCH_LOAD_CORES");
    return;
  }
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
  const fs::path copy = dir / "root" / fs::path(path).relative_path();
  std::ofstream(copy, std::ios::binary) << served->body;
  if (gzip) {
    const auto coded = velk::web::coding::encode(velk::web::coding::Coding::Gzip, served->body);
    if (!coded) {
      state.SkipWithError("the file could not be coded");
      return;
    }
    std::ofstream(copy.string() + ".gz", std::ios::binary) << *coded;
  }

  // The server's runtime takes a thread per core it may run on, as the
  // program does.
  std::optional<velk::bench::LocalServer> started;
  {
    Pinned on(cores->server);
    started.emplace();
  }
  velk::bench::LocalServer& server = *started;
  if (!server.started()) {
    state.SkipWithError("local server failed to start");
    return;
  }
  const std::uint16_t nginx_port = velk::testing::free_port();
  std::vector<Load> ours;
  std::vector<Load> theirs;
  std::vector<double> ratios;
  {
    Nginx nginx(*nginx_binary, dir, nginx_port, cores->server);
    if (!nginx.running() || !wait_until_listening(nginx_port)) {
      state.SkipWithError("nginx did not start");
      return;
    }
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        auto a = load(*wrk, dir, cores->load, gzip, server.url(path));
        auto b = load(*wrk, dir, cores->load, gzip, "http://127.0.0.1:" + std::to_string(nginx_port) + std::string(path));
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
  state.SetLabel("reference: nginx tuned (sendfile, tcp_nopush, open_file_cache, keepalive_requests), same bytes; "
                 "ratio: ours/nginx requests per second, median of " + std::to_string(kRounds) + " rounds");
  state.counters["ours_rps"] = median(field(ours, &Load::requests_per_second));
  state.counters["nginx_rps"] = median(field(theirs, &Load::requests_per_second));
  state.counters["ours_p99_ms"] = median(field(ours, &Load::p99_ms));
  state.counters["nginx_p99_ms"] = median(field(theirs, &Load::p99_ms));
  state.counters["ratio"] = ratio;
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  const double goal = kAgainstNginxGoal;
  state.counters["cores"] = static_cast<double>(count);
  state.counters["goal"] = goal;
  state.counters["meets_goal"] = ratio >= goal ? 1 : 0;
}

// The argument is the number of cores of each side.
void BM_StyleSheetAgainstNginx(benchmark::State& state) { against_nginx(state, "style.css", "/static/style.css", false); }
BENCHMARK(BM_StyleSheetAgainstNginx)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_StyleSheetGzipAgainstNginx(benchmark::State& state) {
  against_nginx(state, "style.css", "/static/style.css", true);
}
BENCHMARK(BM_StyleSheetGzipAgainstNginx)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ServiceWorkerAgainstNginx(benchmark::State& state) { against_nginx(state, "sw.js", "/sw.js", false); }
BENCHMARK(BM_ServiceWorkerAgainstNginx)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ServiceWorkerGzipAgainstNginx(benchmark::State& state) { against_nginx(state, "sw.js", "/sw.js", true); }
BENCHMARK(BM_ServiceWorkerGzipAgainstNginx)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MapScriptAgainstNginx(benchmark::State& state) {
  against_nginx(state, "leaflet.js", "/static/leaflet.js", false);
}
BENCHMARK(BM_MapScriptAgainstNginx)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MapScriptGzipAgainstNginx(benchmark::State& state) {
  against_nginx(state, "leaflet.js", "/static/leaflet.js", true);
}
BENCHMARK(BM_MapScriptGzipAgainstNginx)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
