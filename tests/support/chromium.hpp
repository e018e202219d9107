// Headless Chromium on a page of a test server: its own profile, its own
// process group (ended with all its children), its log kept for the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <boost/asio/io_context.hpp>

#include "core/percent.hpp"
#include "src/web/message.hpp"
#include "tests/support/chromium_flags.hpp"
#include "tests/support/temp_dir.hpp"

namespace velk::testing {

// Chromium keeps its singleton socket in a folder of the temporary
// directory, named by the "SingletonSocket" link in its profile. A killed
// browser leaves it, and one that exits on its own can drop the link before
// the folder: the folder is read while the browser runs and removed after.
inline std::filesystem::path singleton_folder(const std::filesystem::path& profile) {
  std::error_code ec;
  const auto socket = std::filesystem::read_symlink(profile / "SingletonSocket", ec);
  if (ec) return {};
  auto folder = socket.parent_path();
  if (!folder.filename().string().starts_with("org.chromium.Chromium.")) return {};
  return folder;
}

inline void remove_singleton_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);
}

inline bool have_chromium() { return std::filesystem::exists(kChromium); }

struct BrowserRun {
  bool started = false;
  std::string log;  // Chromium's standard error, the page's console lines among it
  std::string out;  // its standard output (what "--dump-dom" prints)
};

// Loads `url` with `extra` arguments (e.g. "--dump-dom" or
// "--screenshot=…"), running `io` meanwhile so that the page reaches the
// server of this thread. An empty `virtual_time_ms` keeps the browser
// open in real time (with a debugging port, which keeps headless Chromium
// from exiting). Ends when `done` holds (half a second later, so
// that console lines of the page arrive), when the browser exits, or after
// two minutes.
inline BrowserRun run_chromium(boost::asio::io_context& io, const std::string& url,
                               std::vector<std::string> extra, const std::function<bool()>& done,
                               const std::string& virtual_time_ms = "5000") {
  using namespace std::chrono_literals;
  BrowserRun run;
  static int runs = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velk-chromium-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto log_file = dir / "stderr.txt";
  const auto out_file = dir / "stdout.txt";
  std::vector<std::string> args = {kChromium};
  for (auto& flag : headless_flags()) args.push_back(std::move(flag));
  args.insert(args.end(), {"--enable-logging=stderr", "--v=0", "--user-data-dir=" + (dir / "profile").string()});
  // Without a budget the page runs in real time until `done` (the service
  // worker's install runs in real time and does not hold virtual time).
  if (!virtual_time_ms.empty()) args.push_back("--virtual-time-budget=" + virtual_time_ms);
  if (virtual_time_ms.empty()) args.push_back("--remote-debugging-port=0");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t browser = fork();
  if (browser < 0) return run;
  if (browser == 0) {
    setpgid(0, 0);
    const int err = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    dup2(out, 1);
    execv(kChromium, argv.data());
    _exit(127);
  }
  setpgid(browser, browser);
  run.started = true;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  bool exited = false;
  std::filesystem::path singleton;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(50ms);
    if (singleton.empty()) singleton = singleton_folder(dir / "profile");
    if (waitpid(browser, &status, WNOHANG) == browser) {
      exited = true;
      break;
    }
  }
  io.run_for(500ms);
  if (!exited) {
    kill(-browser, SIGKILL);
    waitpid(browser, &status, 0);
  }
  std::ifstream in(log_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  run.log = text.str();
  std::ifstream printed(out_file, std::ios::binary);
  std::ostringstream dom;
  dom << printed.rdbuf();
  run.out = dom.str();
  if (singleton.empty()) singleton = singleton_folder(dir / "profile");
  remove_singleton_folder(singleton);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return run;
}

// The lines of the log that a page or a worker wrote to its console, or
// that report an uncaught error there. The browser's own deprecation
// notices (the Apple web-app meta that the pages must carry) are left out.
inline std::vector<std::string> console_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CONSOLE") == std::string::npos || line.find(" is deprecated. ") != std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

// The fields of a query string a page reported, decoded.
inline std::map<std::string, std::string> query_map(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto amp = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, amp - at);
    const auto eq = pair.find('=');
    if (eq != std::string::npos) {
      out[velk_core::percent::percent_decode(pair.substr(0, eq), true)] = velk_core::percent::percent_decode(pair.substr(eq + 1), true);
    }
    at = amp + 1;
  }
  return out;
}

// Takes a screenshot of `url` in a window of `window_size` ("width,height")
// and expects a picture there; it is kept as "<name>.png" in the folder
// VELK_SCREENSHOTS names, if any.
inline void expect_screenshot(boost::asio::io_context& io, const std::string& url, const std::string& window_size,
                              const std::string& name) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  const auto shot = dir.path() / (name + ".png");
  const auto run = run_chromium(
      io, url, {"--hide-scrollbars", "--window-size=" + window_size, "--screenshot=" + shot.string()},
      [] { return false; });
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(std::filesystem::exists(shot)) << run.log;
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
  if (const char* keep = std::getenv("VELK_SCREENSHOTS")) {
    std::filesystem::copy_file(shot, std::filesystem::path(keep) / (name + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace velk::testing
