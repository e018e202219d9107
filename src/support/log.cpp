/*
 * Keeps one process-wide list of sinks and passes each emitted event to them, in the order they
 * were added, on the emitting thread. A sink stays installed as long as the handle from add_sink
 * lives. Capture is itself such a sink, storing events in state shared with its callback.
 */
#include "src/support/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace velk::support::log {

namespace {

struct Registry {
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, Sink>> sinks;
  std::uint64_t next = 0;
  // Mirrors whether sinks is non-empty; changed only under the lock, but read without it by
  // enabled().
  std::atomic<bool> any{false};
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static that logs
  return *r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::shared_ptr<void> add_sink(Sink sink) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  const std::uint64_t id = r.next++;
  r.sinks.emplace_back(id, std::move(sink));
  r.any = true;
  // The pointer is null, yet its deleter runs when the last copy goes, so the handle can't be
  // tested for null.
  return std::shared_ptr<void>(nullptr, [id](void*) {
    auto& reg = registry();
    std::lock_guard g(reg.lock);
    std::erase_if(reg.sinks, [id](const auto& s) { return s.first == id; });
    reg.any = !reg.sinks.empty();
  });
}

std::shared_ptr<void> add_stderr_sink(Level minimum) {
  return add_sink([minimum](const Event& e) {
    if (static_cast<int>(e.level) < static_cast<int>(minimum)) return;
    std::string line(level_name(e.level));
    line += ' ';
    line += e.module;
    line += ": ";
    line += e.message;
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    line += '\n';
    std::fputs(line.c_str(), stderr);
  });
}

bool enabled() { return registry().any.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view module, std::string message, Fields fields, Where where) {
  Event e{level, std::string(module), std::move(message), std::move(fields), where.file, where.line};
  auto& r = registry();
  std::vector<Sink> sinks;
  {
    // Sinks are called from a copy, outside the lock, so one may log or add and remove sinks
    // without deadlock. One removed meanwhile can still get this event.
    std::lock_guard guard(r.lock);
    for (const auto& s : r.sinks) sinks.push_back(s.second);
  }
  for (const auto& s : sinks) s(e);
}

struct Capture::State {
  mutable std::mutex lock;
  std::vector<Event> events;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  // The callback holds the state, not this, so a late call after the Capture is gone still has
  // somewhere to write.
  handle_ = add_sink([s = state_](const Event& e) {
    std::lock_guard guard(s->lock);
    s->events.push_back(e);
  });
}

std::vector<Event> Capture::events() const {
  std::lock_guard guard(state_->lock);
  return state_->events;
}

std::vector<std::string> Capture::lines() const {
  std::vector<std::string> out;
  for (const auto& e : events()) out.push_back(std::string(level_name(e.level)) + " " + e.message);
  return out;
}

}  // namespace velk::support::log
