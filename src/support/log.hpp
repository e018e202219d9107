// Structured log events: a level, the emitting module, a message, named
// fields and the source line. Events go to the installed sinks; with none
// installed (the desktop program) they are dropped at the cost of one load.
// Secrets (passwords, cookies, tokens, keys) never go into an event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::support::log {

enum class Level { Debug, Info, Warn, Error };

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Event {
  Level level = Level::Info;
  std::string module;
  std::string message;
  Fields fields;
  std::string file;
  int line = 0;
};

using Sink = std::function<void(const Event&)>;

// The calling line, taken where a default argument is evaluated: at the call.
// (Kept to the compiler's builtins, which every compiler the project is built
// with has, unlike std::source_location.)
struct Where {
  const char* file = "";
  int line = 0;
  static constexpr Where here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return Where{file, line};
  }
};

// Adds a sink; the returned handle removes it when destroyed.
[[nodiscard]] std::shared_ptr<void> add_sink(Sink sink);
// Writes events as text lines to standard error (hosted configuration).
[[nodiscard]] std::shared_ptr<void> add_stderr_sink(Level minimum);

bool enabled();
void emit(Level level, std::string_view module, std::string message, Fields fields = {},
          Where where = Where::here());

inline void debug(std::string_view module, std::string message, Fields fields = {},
                  Where where = Where::here()) {
  if (enabled()) emit(Level::Debug, module, std::move(message), std::move(fields), where);
}
inline void info(std::string_view module, std::string message, Fields fields = {},
                 Where where = Where::here()) {
  if (enabled()) emit(Level::Info, module, std::move(message), std::move(fields), where);
}
inline void warn(std::string_view module, std::string message, Fields fields = {},
                 Where where = Where::here()) {
  if (enabled()) emit(Level::Warn, module, std::move(message), std::move(fields), where);
}
inline void error(std::string_view module, std::string message, Fields fields = {},
                  Where where = Where::here()) {
  if (enabled()) emit(Level::Error, module, std::move(message), std::move(fields), where);
}

// Records every event while alive; for tests.
class Capture {
 public:
  Capture();
  std::vector<Event> events() const;
  // "LEVEL message" lines, fields left out.
  std::vector<std::string> lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<void> handle_;
};

std::string_view level_name(Level level);

}  // namespace velk::support::log
