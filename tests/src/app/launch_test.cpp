// The built program as a user starts it, from a folder that is not the
// checkout's, on a machine without a display: it serves on loopback, says
// where, answers with its client files, and leaves the window's and the
// PDF reader's libraries unloaded.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string_view>
#include <string>
#include <tuple>
#include <vector>

#include "src/http/client.hpp"
#include "src/routes/static_files.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

struct Launched {
  pid_t pid = -1;
  int out = -1;
};

// The program started in "/" with a home of its own and no display.
Launched launch(const std::filesystem::path& home) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> env = {"HOME=" + home.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
        name.starts_with("XDG_") || name.starts_with("VELK_")) {
      continue;
    }
    env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const argv[] = {const_cast<char*>(VELK_EXE), nullptr};

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (chdir("/") != 0) _exit(126);
    execve(VELK_EXE, argv, envp.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// The first line the program prints, within a minute.
std::string first_line(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

TEST(Launch, StartedElsewhereWithoutDisplayServesItsClientFiles) {
  velk::testing::TempDir home;
  std::filesystem::create_directories(home.path());
  const Launched program = launch(home.path());
  ASSERT_GT(program.pid, 0);
  const std::string said = first_line(program.out);
  std::smatch m;
  const bool announced = std::regex_match(said, m, std::regex(R"(velk: local server on (http://127\.0\.0\.1:\d+)/)"));
  EXPECT_TRUE(announced) << said;

  if (announced) {
    // Without a display the window's toolkit is never loaded, and the PDF
    // reader belongs to the sheet child alone.
    std::ifstream maps("/proc/" + std::to_string(program.pid) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(mapped.find("libcurl"), std::string::npos);  // the map is read at all
    for (const char* library : {"libwebkit2gtk", "libgtk-3", "velk_window", "libpoppler", "velk_child"}) {
      EXPECT_EQ(mapped.find(library), std::string::npos) << library;
    }

    const std::string base = m[1];
    boost::asio::io_context io;
    velk::http::Client client(io, {.redirects = velk::http::RedirectPolicy::none()});
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"style.css", "text/css; charset=utf-8", ""},
        {"leaflet.js", "application/javascript", "Leaflet 1.9.4"},
        {"leaflet.css", "text/css; charset=utf-8", ".leaflet-container"},
        {"chart.min.js", "application/javascript", "Chart.js v4.4.1"},
        {"images/marker-icon.png", "image/png", "PNG"},
    };
    for (const auto& [name, type, inside] : cases) {
      velk::http::Request r;
      r.url = base + "/static/" + name;
      auto task = client.send(std::move(r));
      auto res = velk::fakes::run(io, std::move(task));
      ASSERT_TRUE(res) << name;
      EXPECT_EQ(res->status, 200) << name;
      EXPECT_EQ(res->header("content-type"), type) << name;
      EXPECT_EQ(res->header("cache-control"), "public, max-age=604800") << name;
      EXPECT_NE(res->body.find(inside), std::string::npos) << name;
      const auto* compiled = velk::routes::static_files::find(velk::routes::static_files::embedded(), name);
      ASSERT_NE(compiled, nullptr) << name;
      EXPECT_EQ(res->body, compiled->body) << name;
    }
  }
  // Stopped as a service manager would; killed when it lingers.
  kill(program.pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(program.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(program.pid, SIGKILL);
      waitpid(program.pid, &status, 0);
      break;
    }
    usleep(20000);
  }
  close(program.out);
}

}  // namespace
