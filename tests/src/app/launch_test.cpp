// The built program as a user starts it, from a folder that is not the
// checkout's, on a machine without a display: it serves on loopback, says
// where, answers with its client files, and leaves the window's and the
// PDF reader's libraries unloaded.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string_view>
#include <string>
#include <tuple>
#include <vector>

#include "core/campus.hpp"
#include "src/http/client.hpp"
#include "src/routes/static_files.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

struct Launched {
  pid_t pid = -1;
  int out = -1;
};

// The program started in "/" with a home of its own and no display, with
// `extra_env` besides; its standard error goes to `errors` when one is
// given.
Launched launch(const std::filesystem::path& home, const std::filesystem::path& errors = {},
                const std::vector<std::string>& extra_env = {}) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> env = {"HOME=" + home.string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
        name.starts_with("XDG_") || name.starts_with("VELK_") || name.starts_with("LD_DEBUG")) {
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
    if (!errors.empty()) {
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err < 0) _exit(126);
      dup2(err, 2);
    }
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

// Stopped as a service manager would; killed when it lingers.
void stop(const Launched& program) {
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

bool announced(const std::string& line) {
  return std::regex_match(line, std::regex(R"(velk: local server on http://127\.0\.0\.1:\d+/)"));
}

// The announced line, once the session's restore at start has ended: a
// page that reads the session waits for it.
std::string announced_and_restored(const Launched& program) {
  const std::string line = first_line(program.out);
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(velk: local server on (http://127\.0\.0\.1:\d+)/)"))) return line;
  boost::asio::io_context io;
  velk::http::Client client(io, {.redirects = velk::http::RedirectPolicy::none()});
  velk::http::Request r;
  r.url = std::string(m[1]) + "/";
  r.headers.emplace_back("cookie", "velk_session=none");
  auto task = client.send(std::move(r));
  auto res = velk::fakes::run(io, std::move(task));
  if (!res) ADD_FAILURE() << res.error().message;
  return line;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's data folder under `home`, made by a first start.
std::filesystem::path data_dir_made_by_a_first_start(const std::filesystem::path& home) {
  const Launched first = launch(home);
  const bool up = announced(announced_and_restored(first));
  stop(first);
  if (!up) return {};
  std::vector<std::filesystem::path> dirs;
  for (const auto& e : std::filesystem::directory_iterator(home / ".local" / "share")) dirs.push_back(e.path());
  return dirs.size() == 1 ? dirs.front() : std::filesystem::path();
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
    // reader belongs to the sheet child alone; the outgoing client's, the
    // letterhead's, the workbook's, the QR code's and web push's libraries
    // wait for their first use, and so do those of Unicode and charsets,
    // HTML, regular expressions, public suffixes, Redis replies and the
    // zstd and brotli codings (cmake/first_use.cmake).
    std::ifstream maps("/proc/" + std::to_string(program.pid) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(mapped.find("velk_app"), std::string::npos);  // the map is read at all
    for (const char* library : {"libwebkit2gtk", "libgtk-3", "velk_window", "libpoppler", "velk_child", "libcurl",
                                "libssl", "libcrypto", "libgnutls", "libqpdf", "velk_letterhead", "libzip",
                                "libqrencode", "velk_webpush", "libicuuc", "libicui18n", "libicudata", "libmodest",
                                "libpcre2", "libpsl", "libhiredis", "libzstd", "libbrotlienc"}) {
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
  stop(program);
}

// The HTML library calls its string append through its procedure linkage
// table; in the program as shipped, the application module's own append
// (core/modest_append.cpp, no overlapping memcpy) is the one it must bind
// to. The library is loaded at its first use, after the module: a library
// loaded then looks its symbols up in the global scope and its own, so the
// module must be in the global scope, as the dynamic loader reports its
// scopes; any binding of the append it reports goes to the module.
TEST(Launch, TheHtmlLibrarysStringAppendIsTheApplicationModules) {
  velk::testing::TempDir home;
  std::filesystem::create_directories(home.path());
  const auto debug = home.path() / "loader";
  const Launched program = launch(home.path(), {}, {"LD_DEBUG=scopes,bindings", "LD_DEBUG_OUTPUT=" + debug.string()});
  ASSERT_GT(program.pid, 0);
  EXPECT_TRUE(announced(announced_and_restored(program)));
  stop(program);
  bool module_shared = false;
  std::vector<std::string> binds;
  for (const auto& e : std::filesystem::directory_iterator(home.path())) {
    if (!e.path().filename().string().starts_with("loader.")) continue;
    std::istringstream lines(read_text(e.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("add ") != std::string::npos && line.find("/velk_app.so [0] to global scope") != std::string::npos)
        module_shared = true;
      if (line.ends_with("`mycore_string_append'") && line.find("libmodest") != std::string::npos) binds.push_back(line);
    }
  }
  EXPECT_TRUE(module_shared);
  for (const auto& line : binds) {
    const auto to = line.find(" to ");
    ASSERT_NE(to, std::string::npos) << line;
    EXPECT_NE(line.find("/velk_app.so [", to), std::string::npos) << line;
  }
}

// FIFOs where the sealing key's and the session's temporary files once
// went held the start for ever: the program starts, makes its key, reports
// the FIFO the clean-up finds and leaves both where they are.
TEST(Launch, FifosAtTheTemporaryPathsNeitherHoldNorStopTheStart) {
  velk::testing::TempDir home;
  std::filesystem::create_directories(home.path());
  const auto data = data_dir_made_by_a_first_start(home.path());
  ASSERT_FALSE(data.empty());
  std::filesystem::remove(data / "seal-key");  // the next start makes a key again
  for (const char* name : {"seal-key.tmp", "session-0f4c2a1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b.tmp"})
    ASSERT_EQ(::mkfifo((data / name).c_str(), 0600), 0) << name;
  // A sealed session of an earlier launch: the start needs a key to open it.
  std::ofstream(data / "session-left.sealed") << "short";

  const auto errors = home.path() / "stderr.txt";
  const Launched program = launch(home.path(), errors);
  ASSERT_GT(program.pid, 0);
  EXPECT_TRUE(announced(announced_and_restored(program)));
  stop(program);
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "seal-key"));
  for (const char* name : {"seal-key.tmp", "session-0f4c2a1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b.tmp"})
    EXPECT_EQ(std::filesystem::symlink_status(data / name).type(), std::filesystem::file_type::fifo) << name;
  const std::string said = read_text(errors);
  EXPECT_NE(said.find("WARN velk::session::persistence: fichier temporaire de session laissé en place: pas un fichier ordinaire"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("0f4c2a1e"), std::string::npos) << said;  // the id is the session cookie
}

// With no display, what the start finds damaged is said on standard error,
// and no secret with it: neither the key file's content nor the session id.
TEST(Launch, WithoutDisplayDamagedFilesAreReportedOnStandardErrorWithoutSecrets) {
  velk::testing::TempDir home;
  std::filesystem::create_directories(home.path());
  const auto data = data_dir_made_by_a_first_start(home.path());
  ASSERT_FALSE(data.empty());
  const std::string key_text = "d41d8cd98f00b204e9800998ecf8427e-secret-of-the-old-key";
  std::ofstream(data / "seal-key", std::ios::trunc) << key_text;
  std::ofstream(data / "session-7b3e9c1d-2f4a-4b6c-8d0e-1a2b3c4d5e6f.sealed", std::ios::binary)
      << std::string(24, 'n') << "ciphertext that no key opens, cookie=ASP.NET_SessionId-secret";
  std::ofstream(data / "session-short.sealed") << "short";

  const auto errors = home.path() / "stderr.txt";
  const Launched program = launch(home.path(), errors);
  ASSERT_GT(program.pid, 0);
  EXPECT_TRUE(announced(announced_and_restored(program)));
  stop(program);
  const std::string said = read_text(errors);
  for (const char* line : {"WARN velk::desktop::keychain: clé de scellement illisible mise de côté file=seal-key.unusable-1",
                           "WARN velk::session::persistence: session scellée gardée: aucune clé à disposition ne l'ouvre",
                           "WARN velk::session::persistence: fichier de session supprimé: trop court"}) {
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  }
  for (const char* secret : {"secret", "d41d8cd9", "7b3e9c1d", "cookie"})
    EXPECT_EQ(said.find(secret), std::string::npos) << secret << "\n" << said;
}

// A damaged campus line in the settings file (one flipped bit, or the line
// cut short) once ended the start with status 1: the program now starts,
// says once which key it dropped, and serves.
TEST(Launch, ADamagedSettingIsDroppedAndTheProgramStarts) {
  const std::string table(velk_core::campus::kDefaultSetting);
  std::string flipped = table;
  flipped[flipped.find('|')] ^= 0x01;
  for (const std::string& line : {"campuses = \"" + flipped + "\"", "campuses = \"" + table.substr(0, 40)}) {
    SCOPED_TRACE(line);
    velk::testing::TempDir home;
    std::filesystem::create_directories(home.path());
    const auto data = data_dir_made_by_a_first_start(home.path());
    ASSERT_FALSE(data.empty());
    const auto config = home.path() / ".config" / data.filename();
    std::filesystem::create_directories(config);
    std::ofstream(config / "velk.toml") << "cache_token = \"t\"\n" << line << "\n";
    const auto errors = home.path() / "stderr.txt";
    const Launched program = launch(home.path(), errors);
    ASSERT_GT(program.pid, 0);
    EXPECT_TRUE(announced(announced_and_restored(program)));
    stop(program);
    const std::string said = read_text(errors);
    EXPECT_NE(said.find("velk: velk.toml: valeur de campuses ignorée (inutilisable)\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("error in the settings"), std::string::npos) << said;
  }
}

}  // namespace
