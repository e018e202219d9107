/*
 * Starts Chromium in its own process group and speaks the DevTools protocol with it as NUL-ended
 * JSON over two pipes. Commands go out through send and send_in under a running id; read_message
 * cuts incoming bytes into messages, and handle files answers by id in results_ and passes events
 * to dispatch. No background thread reads the pipe, so console problems, load events and
 * intercepted requests are noticed only while some wait or pump is running. launch must finish
 * first, since it sets the page session that page commands are sent on, and intercept or
 * keep_events must come before the traffic they are meant to catch.
 */
#include "tests/support/browser.hpp"
#include "tests/support/chromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace velk::testing {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Limit for one ordinary command's answer, and separately for the load event after a navigation or
// reload.
constexpr auto kCallTimeout = 20s;
// A browser's first answer waits for its whole start, which takes far longer
// than any later call on a loaded machine.
constexpr auto kStartTimeout = 90s;

// The position of a character is its 6-bit value: 'A' is 0, '/' is 63. Both directions of the
// base64 code rely on this order.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives an empty string when the file cannot be opened, so a failure message built from it still
// works.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Joins console arguments into one line. Primitives carry a "value" (strings are taken bare, the
// rest as JSON); objects sent by reference have a "description" instead. An argument with neither
// adds no text.
std::string describe_args(const json& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    if (a.contains("value")) {
      out += a["value"].is_string() ? a["value"].get<std::string>() : a["value"].dump();
    } else if (a.contains("description")) {
      out += a["description"].get<std::string>();
    }
  }
  return out;
}

}  // namespace

// Three bytes become four characters. "Man" is 0x4D616E, split into 19, 22, 5, 46, giving "TWFu".
// The loop stops while one or two bytes may remain, and those are padded below.
std::string base64(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // The missing bytes count as zero bits and the unused places become '='. "M" gives 19 and 16, so
  // "TQ=="; "Ma" gives 19, 22, 4, so "TWE=".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TQ==": after T and Q,
// count is 12 and bits is 1232; shifted right by 4 that is 77, "M". The 4 bits left over are
// padding and are dropped.
std::string unbase64(const std::string& text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    // Skips '=' as well as line breaks or other characters outside the alphabet, without reporting
    // them.
    if (at == std::string_view::npos) continue;
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::unique_ptr<Browser> Browser::launch(std::filesystem::path work_dir, std::vector<std::string> extra_args,
                                         std::vector<std::pair<std::string, std::string>> env) {
  // A null result without a test failure means Chromium is not installed; the later null returns
  // each record a failure first.
  if (!std::filesystem::exists(kChromium)) return nullptr;
  // A browser that went away is a failed write, not the end of the tests.
  signal(SIGPIPE, SIG_IGN);
  // Plain new, because the constructor is private and std::make_unique cannot reach it. From here
  // an early return runs the destructor on a partly filled object, which is why it checks each
  // member before using it.
  std::unique_ptr<Browser> b(new Browser());
  b->dir_ = std::move(work_dir);
  std::filesystem::create_directories(b->dir_);
  int in[2];   // test -> browser (its fd 3)
  int out[2];  // browser -> test (its fd 4)
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  const std::string profile = "--user-data-dir=" + (b->dir_ / "profile").string();
  const std::string log_path = (b->dir_ / "stderr.txt").string();
  std::vector<std::string> args = {kChromium};
  for (auto& flag : headless_flags()) args.push_back(std::move(flag));
  // "--remote-debugging-pipe" makes Chromium read commands from descriptor 3 and write answers to
  // descriptor 4, the numbers the child sets up below.
  args.insert(args.end(), {"--no-default-browser-check", "--disable-extensions", "--mute-audio", "--hide-scrollbars",
                           "--remote-debugging-pipe", profile});
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.emplace_back("about:blank");
  // The pointers refer into the strings of args, so args must not change between here and execve.
  // The same holds for environment and envp.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork: the child of a process with threads may only
  // make async-signal-safe calls.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view item(*e);
    // Drops an inherited variable only when the whole name matches: with "TZ" in env, "TZ=UTC" is
    // left out but "TZDIR=/x" stays. Without this the child would get the name twice.
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
      return item.size() > kv.first.size() && item.starts_with(kv.first) && item[kv.first.size()] == '=';
    });
    if (!replaced) environment.emplace_back(item);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // A process group of its own, so that the test ends the browser with
    // all its children.
    setpgid(0, 0);
    const int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    dup2(in[0], 3);
    dup2(out[1], 4);
    // Closes the child's copies of the pipe ends and whatever else the test process had open, such
    // as listening sockets. If the browser kept the write end of its own command pipe, it would
    // never see that pipe end when the test goes away.
    for (int fd = 5; fd < 1024; ++fd) close(fd);
    execve(kChromium, argv.data(), envp.data());
    // _exit rather than exit, so that a failed execve does not run the test process's exit
    // handlers or flush its copied output buffers. The parent then sees the pipe close and reports
    // that the browser did not start.
    _exit(127);
  }
  // Done in both processes, because either may run first and the group must exist before anyone
  // signals it. If the child has already called execve this call fails, harmlessly, since the
  // child made the group itself.
  setpgid(pid, pid);
  // The parent gives up the child's ends. As long as it held the write end of the answer pipe, a
  // dead browser would not show as end of file and each read would last until its timeout.
  close(in[0]);
  close(out[1]);
  b->pid_ = pid;
  b->to_browser_ = in[1];
  b->from_browser_ = out[0];

  // Sent without a session, so the browser itself answers; no page is attached yet.
  const json targets = b->wait_result(b->send("Target.getTargets", json::object(), false), kStartTimeout);
  if (targets.is_null()) {
    ADD_FAILURE() << "the browser did not start: " << read_text(log_path).substr(0, 2000);
    return nullptr;
  }
  // Uses the page opened for "about:blank" (the last one, if several are listed) and creates one
  // if the list came before any page existed.
  std::string target;
  for (const auto& t : targets.value("targetInfos", json::array())) {
    if (t.value("type", "") == "page") target = t.value("targetId", "");
  }
  if (target.empty()) {
    const json created =
        b->wait_result(b->send("Target.createTarget", json{{"url", "about:blank"}}, false), kCallTimeout);
    target = created.value("targetId", "");
  }
  // With "flatten" the page's traffic shares this pipe and is told apart by a "sessionId" field,
  // instead of being wrapped inside messages of the target domain.
  const json attached = b->wait_result(
      b->send("Target.attachToTarget", json{{"targetId", target}, {"flatten", true}}, false), kCallTimeout);
  b->session_ = attached.value("sessionId", "");
  if (b->session_.empty()) {
    ADD_FAILURE() << "could not attach to the browser's page";
    return nullptr;
  }
  b->singleton_ = singleton_folder(b->dir_ / "profile");
  // Chromium sends the events of a domain only after it is enabled; dispatch depends on these
  // three for load events, console calls, exceptions and log entries.
  b->call("Page.enable");
  b->call("Runtime.enable");
  b->call("Log.enable");
  // Policy violations as the page itself sees them.
  b->add_init_script(
      "document.addEventListener('securitypolicyviolation', function (e) {"
      "  console.error('Content Security Policy violation: ' + e.violatedDirective + ' ' + e.blockedURI);"
      "});");
  return b;
}

// Order matters: the browser is killed and reaped before its files go, so that it cannot write
// them again. Only the profile is removed; stderr.txt stays in the work folder.
Browser::~Browser() {
  if (pid_ > 0) {
    // The negative number addresses the whole process group, so renderer and helper processes end
    // too. The check above keeps the initial -1 from turning into a signal to process 1.
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
  // singleton_ is still empty when launch gave up early; the link in the profile is then read
  // here, before the profile is removed.
  remove_singleton_folder(singleton_.empty() ? singleton_folder(dir_ / "profile") : singleton_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_ / "profile", ignored);
}

int Browser::send(const std::string& method, json params, bool to_page) {
  return send_in(to_page ? session_ : std::string(), method, std::move(params));
}

// Ids come from one counter for all sessions, so an answer can be matched by id alone. Returns as
// soon as the text is written; the answer is fetched with wait_message or wait_result.
int Browser::send_in(const std::string& session, const std::string& method, json params) {
  const int id = next_id_++;
  json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump();
  // The protocol's end mark on a pipe. It cannot occur inside the text, because JSON escapes
  // control characters in strings.
  text.push_back('\0');
  std::size_t done = 0;
  // A pipe may take only part of a long message, so writing goes on from where it stopped, and a
  // call interrupted by a signal is repeated.
  while (done < text.size()) {
    const ssize_t n = write(to_browser_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "the browser's pipe closed";
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return id;
}

// Returns one message, first from what is already buffered, since one read can bring several
// messages or only part of one. No value means timeout, closed pipe or read error alike; text that
// is not JSON comes back as a discarded value, which callers skip.
std::optional<json> Browser::read_message(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto end = buffer_.find('\0');
    if (end != std::string::npos) {
      std::string text = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return json::parse(text, nullptr, false);
    }
    // Worked out anew each round, so that partial chunks and interrupted polls do not extend the
    // total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_browser_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = read(from_browser_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Browser::dispatch(const json& event) {
  const std::string method = event.value("method", "");
  const json& params = event.contains("params") ? event["params"] : json::object();
  // Stored in addition to the handling below, and only for names registered beforehand; earlier
  // events of that name are lost.
  if (kept_methods_.contains(method)) kept_events_.emplace_back(method, params);
  if (method == "Page.loadEventFired") {
    loaded_ = true;
  } else if (method == "Runtime.consoleAPICalled") {
    const std::string type = params.value("type", "");
    if (type == "error" || type == "assert") problems_.push_back("console." + type + ": " + describe_args(params["args"]));
  } else if (method == "Runtime.exceptionThrown") {
    const json& d = params["exceptionDetails"];
    std::string text = d.value("text", "");
    if (d.contains("exception")) text += " " + d["exception"].value("description", "");
    problems_.push_back("exception: " + text);
  } else if (method == "Log.entryAdded") {
    const json& e = params["entry"];
    const std::string level = e.value("level", "");
    const std::string source = e.value("source", "");
    const std::string text = e.value("text", "");
    // Policy messages count at whatever level they are logged, other entries only as errors.
    if (source != "network" && (level == "error" || text.find("Content Security Policy") != std::string::npos)) {
      problems_.push_back("log(" + source + "): " + text);
    }
  } else if (method == "Fetch.requestPaused" && on_request_) {
    PausedRequest r;
    r.id = params.value("requestId", "");
    const json& req = params["request"];
    r.method = req.value("method", "");
    r.url = req.value("url", "");
    const auto scheme = r.url.find("://");
    const auto path_at = r.url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    std::string rest = path_at == std::string::npos ? "/" : r.url.substr(path_at);
    const auto q = rest.find('?');
    r.path = rest.substr(0, q);
    r.query = q == std::string::npos ? "" : rest.substr(q + 1);
    const json headers = req.value("headers", json::object());
    for (const auto& [k, v] : headers.items()) {
      r.headers[lower(k)] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    // Chromium gives the body either as text or as base64 pieces, which are decoded and joined in
    // order.
    if (req.contains("postData")) {
      r.body = req["postData"].get<std::string>();
    } else if (req.contains("postDataEntries")) {
      for (const auto& entry : req["postDataEntries"]) r.body += unbase64(entry.value("bytes", ""));
    }
    // Runs in the middle of whatever wait or pump read the event. The page's request stays paused
    // until it is answered by its id, which may also happen after the handler returns.
    on_request_(r);
  }
}

// An answer is stored rather than returned, because it may belong to a different command than the
// one being waited for, for example when a handler sent something meanwhile.
void Browser::handle(json message) {
  if (message.is_object() && message.contains("id") && message["id"].is_number_integer()) {
    const int id = message["id"].get<int>();
    results_[id] = std::move(message);
  } else if (message.contains("method")) {
    dispatch(message);
  } else {
    ADD_FAILURE() << "unexpected DevTools message: " << message.dump().substr(0, 300);
  }
}

// Looks in results_ before reading, since an earlier wait may already have received this answer.
// Events that arrive in between are dispatched on the way.
std::optional<json> Browser::wait_message(int id, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (auto found = results_.find(id); found != results_.end()) {
      json message = std::move(found->second);
      results_.erase(found);
      return message;
    }
    auto message = read_message(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!message) break;
    if (message->is_discarded()) continue;
    handle(std::move(*message));
  }
  ADD_FAILURE() << "no DevTools answer for command " << id;
  return std::nullopt;
}

// Null means that a failure has been recorded; a command that succeeds with nothing to report
// gives an object, usually empty.
json Browser::wait_result(int id, std::chrono::milliseconds timeout) {
  auto message = wait_message(id, timeout);
  if (!message) return nullptr;
  if (message->contains("error")) {
    ADD_FAILURE() << "DevTools error: " << (*message)["error"].dump();
    return nullptr;
  }
  return message->value("result", json::object());
}

json Browser::call(const std::string& method, json params) {
  return wait_result(send(method, std::move(params), true), kCallTimeout);
}

// Asks for the target list again until a worker appears, because a worker starts some time after
// the page registers it.
std::string Browser::attach_service_worker(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const json targets = wait_result(send("Target.getTargets", json::object(), false), kCallTimeout);
    for (const auto& t : targets.value("targetInfos", json::array())) {
      if (t.value("type", "") != "service_worker") continue;
      const json attached = wait_result(
          send("Target.attachToTarget", json{{"targetId", t.value("targetId", "")}, {"flatten", true}}, false),
          kCallTimeout);
      const std::string session = attached.value("sessionId", "");
      if (!session.empty()) {
        // dispatch does not look at the session of an event, so from now on the worker's console
        // errors and exceptions are added to problems() beside the page's.
        call_in(session, "Runtime.enable");
        return session;
      }
    }
    pump(50ms);
  }
  ADD_FAILURE() << "no service worker runs";
  return {};
}

// Takes the oldest kept event of that name and removes it, so repeated calls walk through them in
// order. The list is searched before the deadline is checked: an event already kept is returned
// even with a zero timeout.
json Browser::wait_event(const std::string& method, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (auto it = kept_events_.begin(); it != kept_events_.end(); ++it) {
      if (it->first != method) continue;
      json params = std::move(it->second);
      kept_events_.erase(it);
      return params;
    }
    if (Clock::now() >= deadline) break;
    pump(20ms);
  }
  ADD_FAILURE() << "no " << method << " event";
  return nullptr;
}

json Browser::call_in(const std::string& session, const std::string& method, json params) {
  return wait_result(send_in(session, method, std::move(params)), kCallTimeout);
}

void Browser::intercept(std::vector<std::string> patterns, std::function<void(const PausedRequest&)> handler) {
  // Set before the command goes out, because matching requests can already be reported while call
  // waits for its answer, and dispatch ignores them when there is no handler.
  on_request_ = std::move(handler);
  json list = json::array();
  // Stage "Request" pauses before anything is sent, so the server sees the request only if the
  // test lets it pass.
  for (auto& p : patterns) list.push_back(json{{"urlPattern", std::move(p)}, {"requestStage", "Request"}});
  call("Fetch.enable", json{{"patterns", list}});
}

void Browser::fulfil(const std::string& request_id, const Answer& answer) {
  json headers = json::array({json{{"name", "Content-Type"}, {"value", answer.content_type}}});
  for (const auto& [k, v] : answer.headers) headers.push_back(json{{"name", k}, {"value", v}});
  // Answered without waiting: this may run inside another command's wait.
  send("Fetch.fulfillRequest",
       json{{"requestId", request_id}, {"responseCode", answer.status}, {"responseHeaders", headers},
            {"body", base64(answer.body)}},
       true);
}

void Browser::fail(const std::string& request_id) {
  send("Fetch.failRequest", json{{"requestId", request_id}, {"errorReason", "Failed"}}, true);
}

void Browser::pass(const std::string& request_id) {
  send("Fetch.continueRequest", json{{"requestId", request_id}}, true);
}

// Takes effect from the next document on, not in the one now open. The returned identifier is what
// remove_init_script needs.
std::string Browser::add_init_script(const std::string& source) {
  return call("Page.addScriptToEvaluateOnNewDocument", json{{"source", source}}).value("identifier", "");
}

void Browser::remove_init_script(const std::string& id) {
  call("Page.removeScriptToEvaluateOnNewDocument", json{{"identifier", id}});
}

void Browser::navigate(const std::string& url) {
  // Cleared before the command, since the load event can arrive while call still waits for the
  // answer; clearing it afterwards could erase that event and end in a timeout.
  loaded_ = false;
  call("Page.navigate", json{{"url", url}});
  const auto deadline = Clock::now() + kCallTimeout;
  while (!loaded_ && Clock::now() < deadline) pump(20ms);
  if (!loaded_) ADD_FAILURE() << "no load event for " << url;
}

void Browser::reload() {
  loaded_ = false;
  call("Page.reload");
  const auto deadline = Clock::now() + kCallTimeout;
  while (!loaded_ && Clock::now() < deadline) pump(20ms);
  if (!loaded_) ADD_FAILURE() << "no load event after reload";
}

// Kept apart from eval so that wait_for can examine the raw answer, errors included.
// "returnByValue" asks for the value as JSON instead of a handle to an object in the page.
int Browser::send_evaluate(const std::string& expression) {
  return send("Runtime.evaluate", json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
              true);
}

json Browser::eval(const std::string& expression) {
  const json r = wait_result(send_evaluate(expression), kCallTimeout);
  if (r.is_null()) return nullptr;
  if (r.contains("exceptionDetails")) {
    const json& d = r["exceptionDetails"];
    ADD_FAILURE() << "evaluating `" << expression << "` threw: "
                  << (d.contains("exception") ? d["exception"].value("description", "") : d.value("text", ""));
    return nullptr;
  }
  // An expression that yields undefined has no "value" field and gives null, the same as a
  // JavaScript null.
  return r["result"].value("value", json());
}

// The timeout is checked between evaluations, so one slow evaluation can outlast it. Running out
// of time records no failure by itself; the caller has to check the result.
bool Browser::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // The text is placed inside parentheses, so it must be a single expression, not statements.
    // Its result is reduced to true or false by JavaScript's rules: a non-empty string or an
    // element counts as true, 0 and null as false.
    auto message = wait_message(send_evaluate("Promise.resolve(" + expression + ").then(v => !!v)"), kCallTimeout);
    if (!message) return false;
    // A page that navigates meanwhile (the awaited state may be just that)
    // drops the evaluation: asked again in the next document.
    const std::string error = message->contains("error") ? (*message)["error"].value("message", "") : "";
    const bool dropped = error.find("navigated or closed") != std::string::npos ||
                         error.find("context was destroyed") != std::string::npos;
    if (!dropped) {
      const json& result = message->value("result", json::object());
      if (message->contains("error") || result.contains("exceptionDetails")) {
        ADD_FAILURE() << "waiting for `" << expression << "` failed: " << message->dump().substr(0, 300);
        return false;
      }
      if (result.contains("result") && result["result"].value("value", json()) == json(true)) return true;
    }
    pump(25ms);
  }
  return false;
}

// Serves as a sleep that keeps the page going: events are recorded and paused requests reach their
// handler meanwhile. Returns early if reading yields nothing more.
void Browser::pump(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    auto message = read_message(left);
    if (!message) return;
    if (message->is_discarded()) continue;
    handle(std::move(*message));
  }
}

void Browser::set_viewport(int width, int height) {
  // A scale factor of 1 makes one CSS pixel one picture pixel, whatever the machine's display.
  call("Emulation.setDeviceMetricsOverride",
       json{{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

void Browser::set_timezone(const std::string& zone) {
  call("Emulation.setTimezoneOverride", json{{"timezoneId", zone}});
}

void Browser::slow_processor(double rate) { call("Emulation.setCPUThrottlingRate", json{{"rate", rate}}); }

void Browser::screenshot(const std::filesystem::path& png) {
  const json shot = call("Page.captureScreenshot", json{{"format", "png"}, {"captureBeyondViewport", true}});
  std::ofstream out(png, std::ios::binary);
  // The picture arrives as base64 text inside the JSON answer, hence the decoding and the binary
  // stream.
  out << unbase64(shot.value("data", ""));
}

}  // namespace velk::testing
