// The desktop program as a student meets it: the built program (its test
// build, which reaches the fake school and intranet and takes commands for
// its window) under Xvfb, with its WebKitGTK window, signing in through the
// login page, kept signed in across restarts until logout, and saving an
// attachment into the download folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "desktop/test_seams.hpp"
#include "src/emargement/download.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/intranet.hpp"
#include "tests/fakes/school.hpp"
#include "tests/support/png_pixels.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using velk::fakes::FakeIntranet;
using velk::fakes::FakeSchool;

constexpr auto kWait = 90s;  // a first WebKit start on a loaded machine is slow

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string js_string(const std::string& text) {
  return velk_core::json::dump(velk_core::json::Value(text));
}

// Lines of a pipe, each waited for until a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next whole line; none at the end of the pipe or past the deadline.
  std::optional<std::string> next(Clock::time_point deadline) {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (ended_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// An X server of the test's own, on a display number it picks itself.
class Xvfb {
 public:
  Xvfb() {
    int report[2];
    if (::pipe(report) != 0) return;
    const std::string fd = std::to_string(report[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x900x24",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(report[1]);
    LineReader reader(report[0]);
    if (auto number = reader.next(Clock::now() + 30s)) display_ = ":" + *number;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One run of the program: commands in, answers and window events out, the
// log on a file.
class Program {
 public:
  Program(const std::vector<std::string>& env, const fs::path& log_file) : log_file_(log_file) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    // Made before the fork: the child of a process with threads may only
    // make async-signal-safe calls.
    std::vector<char*> envp;
    for (const auto& item : env) envp.push_back(const_cast<char*>(item.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::closefrom(3);
      if (::chdir(VELK_SOURCE_DIR) != 0) ::_exit(126);
      ::execle(VELK_SEAMS_EXE, VELK_SEAMS_EXE, static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = std::make_unique<LineReader>(out[0]);
  }
  ~Program() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The value a script gives (JSON text), or "error ..." when it threw.
  std::string js(const std::string& body) { return command("js " + body); }
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "error write";
    const auto deadline = Clock::now() + kWait;
    while (auto got = output_->next(deadline)) {
      if (got->starts_with("ok ")) return got->substr(3);
      if (got->starts_with("error")) return *got;
      events_.push_back(*got);
    }
    return "error no answer";
  }

  // The next window event starting with `prefix`; earlier ones are dropped.
  std::optional<std::string> event(const std::string& prefix) {
    for (;;) {
      while (!events_.empty()) {
        std::string e = events_.front();
        events_.erase(events_.begin());
        if (e.starts_with(prefix)) return e.substr(prefix.size());
      }
      auto got = output_->next(Clock::now() + kWait);
      if (!got) return std::nullopt;
      events_.push_back(*got);
    }
  }

  // The address of the next page the main window has loaded.
  std::string loaded() { return event("loaded ").value_or("(no page loaded)"); }

  // Closes the main window as its close button does; the exit status.
  int close() {
    if (command("close") != "true") return -1;
    const auto deadline = Clock::now() + kWait;
    while (output_->next(deadline)) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
      // Still running past the deadline, or its pipe kept open.
      if (Clock::now() < deadline) {
        ::waitpid(pid_, &status, 0);
      } else {
        return -1;
      }
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string log() const { return read_file(log_file_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int input_ = -1;
  std::unique_ptr<LineReader> output_;
  std::vector<std::string> events_;
  fs::path log_file_;
};

// A port of 127.0.0.1 that nothing listens on: the school, stopped.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// The text of `selector` once `ready` holds in the main page (both
// JavaScript), or "error ..." when it never does.
std::string text_when(Program& program, const std::string& selector, const std::string& ready) {
  return program.js("return new Promise((done) => { const end = Date.now() + 60000; (function look() {"
                    "  const n = document.querySelector(" + js_string(selector) + ");"
                    "  if (n && (" + ready + ")) return done(n.textContent);"
                    "  if (Date.now() > end) return done('error: ' + (n ? n.textContent : 'nothing'));"
                    "  setTimeout(look, 100); })(); });");
}

class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(display_->display().empty()) << "Xvfb did not start";
    for (const char* dir : {"home", "data", "config", "cache", "runtime", "Téléchargements"})
      fs::create_directories(temp_.path() / dir);
    fs::permissions(temp_.path() / "runtime", fs::perms::owner_all);
    // Where the download folder is, as a desktop session writes it.
    std::ofstream(temp_.path() / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (temp_.path() / "Téléchargements").string() << "\"\n";
    agenda_.knobs()->week_page = velk::fakes::FakeAgenda::week_page_of({});
  }

  // `school_port`: where the outside services are reached (the fakes'
  // port when none is given).
  std::vector<std::string> environment(std::optional<int> school_port = std::nullopt) const {
    const auto& t = temp_.path();
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "LANG=C.UTF-8",
        "HOME=" + (t / "home").string(),
        "XDG_DATA_HOME=" + (t / "data").string(),
        "XDG_CONFIG_HOME=" + (t / "config").string(),
        "XDG_CACHE_HOME=" + (t / "cache").string(),
        "XDG_RUNTIME_DIR=" + (t / "runtime").string(),
        "DISPLAY=" + display_->display(),
        "GDK_BACKEND=x11",
        // No session bus: no keyring (the sealing key falls back to its
        // file), no accessibility bus.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (t / "no-bus").string(),
        "NO_AT_BRIDGE=1",
        // Xvfb has no GPU.
        "WEBKIT_DISABLE_DMABUF_RENDERER=1",
        "LIBGL_ALWAYS_SOFTWARE=1",
        "PASS_URL=" + intranet_.pass_base(),
        "VELK_PASS_BASE=" + intranet_.pass_base(),
        "VELK_HUB_BASE=" + intranet_.hub_base(),
        std::string("VELK_CAS_BASE=https://") + FakeSchool::kCasHost,
        std::string("VELK_IDP_BASE=https://") + FakeSchool::kIdpHost,
        "VELK_MOODLE_BASE=https://moodle.test",
        "VELK_TEST_CA_FILE=" + fake_.ca_file(),
        "VELK_TEST_CONNECT_TO==127.0.0.1:" + std::to_string(school_port.value_or(fake_.port())),
    };
    // A sanitizer build's program runs under the same options as the tests.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  std::unique_ptr<Program> launch(const std::string& name, std::optional<int> school_port = std::nullopt) {
    return std::make_unique<Program>(environment(school_port), temp_.path() / (name + ".log"));
  }

  static std::string origin_of(const std::string& address) {
    const auto path = address.find('/', std::string("http://").size());
    return address.substr(0, path);
  }

  // Fills and sends the login form of the page on screen, as a student
  // does, with every label the progress display shows kept in the tab.
  // The window's origin, or "" when the window did not get there.
  std::string sign_in(Program& program) {
    const std::string origin = origin_of(program.loaded());
    const std::string script =
        "sessionStorage.setItem('steps', '[]');"
        "const label = document.getElementById('progress-label');"
        "new MutationObserver(function (records) {"
        "  const seen = JSON.parse(sessionStorage.getItem('steps'));"
        "  for (const r of records) for (const n of r.addedNodes) seen.push(n.textContent);"
        "  sessionStorage.setItem('steps', JSON.stringify(seen));"
        "}).observe(label, {childList: true});"
        "document.getElementById('btn-sso').click();"
        "document.getElementById('username').value = " + js_string(school_.username) + ";"
        "document.getElementById('password').value = " + js_string(school_.password) + ";"
        "document.getElementById('login-form').requestSubmit();"
        "return true;";
    EXPECT_EQ(program.js(script), "true");
    // The handoff sets the cookie and sends the window on.
    const std::string landed = program.loaded();
    EXPECT_EQ(landed, origin + "/planning") << program.log();
    if (landed != origin + "/planning") return "";
    EXPECT_EQ(program.js("return JSON.parse(sessionStorage.getItem('steps'));"),
              R"(["Authentification CAS...","Chargement du profil...","Initialisation agenda...",)"
              R"("Chargement iCal + Moodle...","Finalisation...","Prêt !"])");
    return origin;
  }

  // The window as drawn on the display, kept beside the test program for
  // a person to look at.
  static bool screenshot(Program& program, const std::string& name) {
    const fs::path shot = fs::path(VELK_TEST_OUTPUT_DIR) / name;
    return program.command("shot " + shot.string()) == "true" && fs::file_size(shot) > 0;
  }

  static Xvfb* display_;
  velk::testing::TempDir temp_;
  velk::fakes::FakeServer fake_;
  FakeSchool school_{fake_, std::string(VELK_FIXTURES) + "/sso"};
  FakeIntranet intranet_{fake_};
  // The signed-in pages read the week's agenda and the student's Moodle
  // courses as soon as they open.
  velk::fakes::FakeAgenda agenda_{fake_};
};

Xvfb* DesktopWindow::display_ = nullptr;

TEST_F(DesktopWindow, SignedInThroughTheLoginPageUntilLogoutAcrossRestarts) {
  {
    SCOPED_TRACE("first launch: sign in");
    auto program = launch("first");
    const std::string origin = sign_in(*program);
    ASSERT_FALSE(origin.empty());
    // The window now sends the session cookie: the portal's front door
    // sends a signed-in student on to the planning.
    ASSERT_EQ(program->js("location.href = '/'; return true;"), "true");
    EXPECT_EQ(program->loaded(), origin + "/planning");
    // The cookie stays out of the page's reach.
    EXPECT_THAT(program->js("return document.cookie;"), Not(HasSubstr("velk_session")));
    EXPECT_TRUE(screenshot(*program, "window-signed-in.png"));
    // The calendar button's emoji is drawn in colour, not as an empty box:
    // nothing else in the button has a colour of its own.
    std::string box = program->js(
        "const r = document.getElementById('btn-export-ical').getBoundingClientRect();"
        "return [r.left, r.top, r.right, r.bottom].map(Math.round).join(' ');");
    const auto shot = velk::testing::read_png_file((fs::path(VELK_TEST_OUTPUT_DIR) / "window-signed-in.png").string());
    ASSERT_TRUE(shot);
    std::erase(box, '"');  // the answer is a JSON text
    std::istringstream edges(box);
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_TRUE(edges >> left >> top >> right >> bottom) << box;
    int coloured = 0;
    for (std::uint32_t y = top; y < bottom && y < shot->height; ++y) {
      for (std::uint32_t x = left; x < right && x < shot->width; ++x) {
        const auto p = shot->at(x, y);
        if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 80) ++coloured;
      }
    }
    EXPECT_GT(coloured, 20) << "no colour in the calendar button at " << box;
    EXPECT_EQ(program->close(), 0) << program->log();
    EXPECT_THAT(program->log(), Not(HasSubstr("session restaurée")));
  }
  {
    SCOPED_TRACE("second launch: still signed in");
    auto program = launch("second");
    const std::string first = program->loaded();
    EXPECT_EQ(first, origin_of(first) + "/planning");
    EXPECT_THAT(program->log(), HasSubstr("session restaurée"));
    ASSERT_EQ(program->js("location.href = '/auth/logout'; return true;"), "true");
    EXPECT_EQ(program->loaded(), origin_of(first) + "/");
    EXPECT_EQ(program->js("return document.getElementById('login-form') !== null;"), "true");
    EXPECT_EQ(program->close(), 0) << program->log();
  }
  {
    SCOPED_TRACE("third launch: signed out");
    auto program = launch("third");
    const std::string first = program->loaded();
    EXPECT_EQ(first, origin_of(first) + "/");
    EXPECT_EQ(program->js("return document.getElementById('login-form') !== null;"), "true");
    EXPECT_THAT(program->log(), Not(HasSubstr("session restaurée")));
    EXPECT_TRUE(screenshot(*program, "window-signed-out.png"));
    // The window wears the bundle icons.
    EXPECT_EQ(program->command("icons"), "[32,128]");
    EXPECT_EQ(program->close(), 0);
  }
}

TEST_F(DesktopWindow, AnAttachmentOpenedInTheWindowLandsInTheDownloadFolder) {
  auto program = launch("download");
  ASSERT_FALSE(sign_in(*program).empty());
  // A link to a sheet, clicked: a file window opens on it, the answer is an
  // attachment, and the file is saved under the name the server gives.
  const std::string click = std::string("const a = document.createElement('a');") + "a.href = '" +
                            velk::desktop::test_seams::kSheetPath + "';" +
                            "a.textContent = 'feuille'; document.body.appendChild(a); a.click(); return true;";
  ASSERT_EQ(program->js(click), "true");
  const fs::path saved = temp_.path() / "Téléchargements" / velk::desktop::test_seams::kSheetFileName;
  // The saved file is handed to its own application (recorded, not opened).
  const auto opened = program->event("launch ");
  ASSERT_TRUE(opened) << program->log();
  EXPECT_THAT(*opened, ::testing::StartsWith("file://"));
  EXPECT_THAT(*opened, HasSubstr("Feuille%20de%20presence%20S12.xlsx"));
  EXPECT_EQ(read_file(saved), velk::desktop::test_seams::kSheetBody);
  EXPECT_EQ(program->close(), 0) << program->log();
}

// A sheet the server cannot make, asked for from the attendance page: the
// file window opened on it is closed again, the week's card says the
// server's own words and the other format has the focus.
TEST_F(DesktopWindow, ARefusedSheetSaysWhyInItsWeeksCard) {
  auto program = launch("refused");
  const std::string origin = sign_in(*program);
  ASSERT_FALSE(origin.empty());
  ASSERT_EQ(program->js("location.href = '/emargement'; return true;"), "true");
  EXPECT_EQ(program->loaded(), origin + "/emargement");
  // A week card whose PDF the server refuses, beside the page's own (which
  // its polls redraw); the window the page opens is kept to be looked at.
  const std::string card =
      std::string("const card = document.createElement('div'); card.className = 'em-week';"
                  "const links = document.createElement('div'); links.className = 'em-links';"
                  "for (const [href, text] of [['") + velk::desktop::test_seams::kRefusedSheetPath + "', 'PDF'], ['" +
      velk::desktop::test_seams::kSheetPath + "', 'Excel']]) {"
      "  const a = document.createElement('a'); a.className = 'btn btn-small em-file'; a.href = href;"
      "  a.textContent = text; links.appendChild(a); }"
      "card.appendChild(links); document.querySelector('main').appendChild(card);"
      "const open = window.open; window.opened = [];"
      "window.open = function () { const w = open.apply(window, arguments); window.opened.push(w); return w; };"
      "links.firstChild.click(); return true;";
  ASSERT_EQ(program->js(card), "true");
  EXPECT_EQ(text_when(*program, ".em-week .em-refused", "!n.hidden"),
            js_string(std::string(velk::emargement::kNoConversion)));
  EXPECT_EQ(program->js("return [window.opened.length, document.activeElement.textContent];"), R"([1,"Excel"])");
  // The file window went: the main one is left alone on screen.
  const auto deadline = Clock::now() + kWait;
  std::string windows;
  while ((windows = program->command("windows")) != "1" && Clock::now() < deadline) {
    program->js("return new Promise((done) => requestAnimationFrame(() => done(true)));");
  }
  EXPECT_EQ(windows, "1");
  EXPECT_TRUE(screenshot(*program, "window-refused-sheet.png"));
  EXPECT_EQ(program->close(), 0) << program->log();
}

// Whether `text` is in a file under `dir`, in UTF-8 or in UTF-16 (which is
// how the window's storage keeps strings); the files it is in.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
  std::string wide;
  for (const char c : text) wide += std::string{c, '\0'};
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string bytes = read_file(it->path());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

// What the pages of a launch keep (the offline cache of the service
// worker's kind, local storage) stays under the origin of that launch's
// port: the next launch removes what earlier launches stored before its
// first page, and a sign-out removes what every origin stored. After a
// logout the window's folder once still held the student's grades,
// directory searches and photos cached by an earlier launch.
TEST_F(DesktopWindow, NothingOfASignedOutStudentStaysInTheWindowStorage) {
  const auto store = [](Program& program, const std::string& mark) {
    return program.js("localStorage.setItem('velk-trace', " + js_string(mark) + ");"
                      "return caches.open('velk-trace')"
                      "  .then((c) => c.put('/api/trace', new Response(" + js_string(mark) + ")))"
                      "  .then(() => true);");
  };
  const std::string earlier = "trace-of-an-earlier-launch-5e1f";
  const std::string signed_out = "trace-of-the-signed-out-student-9c2d";
  const auto& t = temp_.path();
  {
    SCOPED_TRACE("first launch: sign in, grades, directory");
    auto program = launch("first");
    const std::string origin = sign_in(*program);
    ASSERT_FALSE(origin.empty());
    for (const char* page : {"/grades", "/annuaire"}) {
      ASSERT_EQ(program->js(std::string("location.href = '") + page + "'; return true;"), "true");
      EXPECT_EQ(program->loaded(), origin + page);
    }
    EXPECT_EQ(store(*program, earlier), "true");
    EXPECT_EQ(program->close(), 0) << program->log();
    ASSERT_FALSE(files_holding(t / "data", earlier).empty()) << "the window kept nothing on disk";
  }
  {
    SCOPED_TRACE("second launch: what the first stored is gone");
    auto program = launch("second");
    const std::string first = program->loaded();
    EXPECT_EQ(first, origin_of(first) + "/planning");
    EXPECT_THAT(files_holding(t / "data", earlier), ::testing::IsEmpty());
    EXPECT_EQ(store(*program, signed_out), "true");
    ASSERT_EQ(program->js("location.href = '/auth/logout'; return true;"), "true");
    EXPECT_EQ(program->loaded(), origin_of(first) + "/");
    EXPECT_EQ(program->close(), 0) << program->log();
  }
  for (const auto& dir : {t / "data", t / "cache"}) {
    for (const auto& trace : {earlier, signed_out, school_.username}) {
      EXPECT_THAT(files_holding(dir, trace), ::testing::IsEmpty()) << trace << " under " << dir;
    }
  }
}

// Started again with the school stopped: the student is still signed in,
// and the pages that wait on a reading of VAZU say that it cannot be
// reached instead of asking the student to wait. What the first launch's
// pages stored stays under that launch's origin (each launch has a port of
// its own) and is removed before the first page; a logout leaves nothing.
TEST_F(DesktopWindow, StartedWithTheSchoolStoppedThePagesSayVazuIsUnreachable) {
  {
    SCOPED_TRACE("first launch: sign in, grades");
    auto program = launch("first");
    const std::string origin = sign_in(*program);
    ASSERT_FALSE(origin.empty());
    ASSERT_EQ(program->js("location.href = '/grades'; return true;"), "true");
    EXPECT_EQ(program->loaded(), origin + "/grades");
    EXPECT_EQ(program->close(), 0) << program->log();
  }
  SCOPED_TRACE("second launch: the school stopped");
  auto program = launch("second", closed_port());
  const std::string first = program->loaded();
  const std::string origin = origin_of(first);
  ASSERT_EQ(first, origin + "/planning") << program->log();
  EXPECT_EQ(text_when(*program, "#planning-error", "!n.hidden"),
            "\"VAZU est momentanément injoignable, réessaie dans un instant.\"");
  ASSERT_EQ(program->js("location.href = '/stats'; return true;"), "true");
  EXPECT_EQ(program->loaded(), origin + "/stats");
  EXPECT_EQ(text_when(*program, "#stats-body .stats-empty", "n.textContent.startsWith('VAZU')"),
            "\"VAZU est injoignable : le scan de ton année reprendra quand il répondra. Reviens un peu plus tard.\"");
  ASSERT_EQ(program->js("location.href = '/emargement'; return true;"), "true");
  EXPECT_EQ(program->loaded(), origin + "/emargement");
  EXPECT_EQ(text_when(*program, "#em-weeks .em-empty", "n.textContent.startsWith('VAZU')"),
            "\"VAZU est injoignable : ton planning sera lu quand il répondra. Recharge la page un peu plus tard.\"");
  EXPECT_TRUE(screenshot(*program, "window-school-stopped.png"));
  ASSERT_EQ(program->js("location.href = '/auth/logout'; return true;"), "true");
  EXPECT_EQ(program->loaded(), origin + "/");
  EXPECT_EQ(program->close(), 0) << program->log();
  for (const auto& dir : {temp_.path() / "data", temp_.path() / "cache"}) {
    EXPECT_THAT(files_holding(dir, school_.username), ::testing::IsEmpty()) << dir;
  }
}

}  // namespace
