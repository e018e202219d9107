#include "core/push.hpp"

#include <algorithm>
#include <optional>

#include "core/ascii.hpp"

namespace velk_core::push {
namespace {

constexpr std::string_view kScheme = "https://";

bool is_host_char(char c) {
  return ascii::is_alnum(c) || c == '.' || c == '-';
}

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    if (entry.starts_with('.')) return host.size() > entry.size() && host.ends_with(entry);
    return host == entry;
  });
}

void append_segment(std::string& path, std::string_view key) {
  if (!path.empty()) path.push_back('.');
  path += key;
}

void append_index(std::string& path, std::size_t index) { path += "[" + std::to_string(index) + "]"; }

// Reads `j` as it would be read plainly; on failure walks down to the value
// the failure belongs to, following the order in which the plain reader
// meets the fields, so that the error found is the plain reader's own.
template <class T>
bool read_at(const json::Value& j, T& out, const std::string& path, BodyError& fail) {
  json::Error e;
  if (json::read_value(j, out, e)) return true;
  if constexpr (json::Record<T>) {
    constexpr auto fields = T::json_fields();
    bool descended = false;
    auto try_field = [&](const json::Value& value, const auto& f, const std::string& where) {
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      M probe{};
      json::Error fe;
      if (json::read_value(value, probe, fe)) return;
      read_at(value, probe, where, fail);
      descended = true;
    };
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end() && !descended; ++it) {
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    if (descended || f.name != it.key()) return;
                    std::string where = path;
                    append_segment(where, f.name);
                    try_field(it.value(), f, where);
                  }(),
                  ...);
            },
            fields);
      }
    } else if (j.is_array()) {
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!descended && index < j.size()) {
                    std::string where = path;
                    append_index(where, index);
                    try_field(j[index], f, where);
                  }
                  ++index;
                }(),
                ...);
          },
          fields);
    }
    if (descended) return false;
  }
  fail = BodyError{path, std::move(e)};
  return false;
}

// Finds where the first repeated key of a document sits: the path of the
// object that holds it. Only run on a text already known to repeat a key.
struct RepeatLocator {
  struct Open {
    bool array = false;
    std::size_t index = 0;
    std::string key;
    std::vector<std::string> keys;
  };
  std::vector<Open> open;
  std::optional<std::string> path;

  std::string path_of_top() const {
    std::string p;
    for (std::size_t i = 0; i + 1 < open.size(); ++i) {
      if (open[i].array) {
        append_index(p, open[i].index);
      } else {
        append_segment(p, open[i].key);
      }
    }
    return p;
  }

  void element_done() {
    if (!open.empty() && open.back().array) ++open.back().index;
  }

  bool operator()(int /*depth*/, json::Value::parse_event_t event, json::Value& parsed) {
    using E = json::Value::parse_event_t;
    if (path) return true;
    switch (event) {
      case E::object_start:
        open.push_back({});
        break;
      case E::array_start:
        open.emplace_back().array = true;
        break;
      case E::key: {
        if (open.empty()) break;
        const auto& key = parsed.get_ref<const std::string&>();
        auto& top = open.back();
        if (std::find(top.keys.begin(), top.keys.end(), key) != top.keys.end()) {
          path = path_of_top();
        } else {
          top.keys.push_back(key);
          top.key = key;
        }
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        element_done();
        break;
      case E::value:
        element_done();
        break;
    }
    return true;
  }
};

std::string repeated_key_path(std::string_view text) {
  RepeatLocator locator;
  [[maybe_unused]] const auto doc =
      json::Value::parse(text.begin(), text.end(), std::ref(locator), /*allow_exceptions=*/false);
  return locator.path.value_or("");
}

}  // namespace

const std::vector<std::string>& default_allowed_hosts() {
  static const std::vector<std::string> kHosts = {
      "fcm.googleapis.com",          // Chrome, Edge on Android, Samsung Internet, Opera
      "android.googleapis.com",      // older Chrome subscriptions
      ".push.services.mozilla.com",  // Firefox
      ".notify.windows.com",         // Edge on Windows
      ".push.apple.com",             // Safari
      ".wns.windows.com",            // older Windows notification hosts
  };
  return kHosts;
}

bool PushSubscription::is_valid(const std::vector<std::string>& allowed_hosts) const {
  if (keys.p256dh.empty() || keys.auth.empty()) return false;
  const std::string_view address = endpoint;
  if (address.size() <= 7 || !address.starts_with(kScheme)) return false;
  const std::string_view rest = address.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, authority.rfind(':'));
  // A backslash or a percent sign would let the text after the allowed
  // suffix decide, for some clients, which machine is reached.
  if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return false;
  return host_allowed(host, allowed_hosts);
}

std::string BodyError::message() const {
  if (path.empty()) return error.message;
  return path + ": " + error.message;
}

Result<PushSubscription, BodyError> parse_body(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) {
    std::string path = doc.error().message.starts_with("duplicate field") ? repeated_key_path(body) : "";
    return err(BodyError{std::move(path), std::move(doc).error()});
  }
  PushSubscription sub;
  BodyError fail;
  if (!read_at(*doc, sub, "", fail)) return err(std::move(fail));
  return sub;
}

}  // namespace velk_core::push
