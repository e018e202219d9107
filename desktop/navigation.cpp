#include "desktop/navigation.hpp"

#include <atomic>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"

namespace velk::desktop {

namespace {

std::atomic<std::uint64_t> file_window_seq{0};

// The URL's scheme in lower case; empty when it does not parse.
std::string scheme_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return velk_core::ascii::to_lower(parsed->scheme());
}

bool is_web(std::string_view url) {
  const std::string scheme = scheme_of(url);
  return scheme == "http" || scheme == "https";
}

// Written as a script string: the page cannot change it afterwards, unlike
// the global it is also published under.
constexpr std::string_view kScriptHead = "(function () {\n  var token = \"";
constexpr std::string_view kScriptBody = R"js(";
  window.__VELK_LOCAL = token;
  // Tags (images and the like) cannot send the header; the cookie carries
  // the token for them.
  document.cookie = "velk_local=" + token + "; path=/; SameSite=Lax";

  var nativeOpen = window.open;
  function route(href) {
    var url;
    try { url = new URL(href, window.location.href); } catch (e) { return null; }
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    return {
      href: url.href,
      path: url.pathname,
      off: url.origin !== window.location.origin,
      file: /\.(pdf|xlsx)$/i.test(url.pathname)
    };
  }
  function openOut(href) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.velkOpen) handlers.velkOpen.postMessage(href);
  }
  function openFile(href) { nativeOpen.call(window, href, "_blank"); }

  document.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    var link = event.target && event.target.closest ? event.target.closest("a[href]") : null;
    if (!link) return;
    var target = route(link.getAttribute("href"));
    if (!target) return;
    if (target.off) {
      event.preventDefault();
      openOut(target.href);
    } else if (target.file) {
      event.preventDefault();
      openFile(target.href);
    } else if (link.target === "_blank" || target.path !== window.location.pathname) {
      event.preventDefault();
      window.location.assign(target.href);
    }
  }, true);

  window.open = function (url, name, features) {
    var target = url ? route(String(url)) : null;
    if (!target) return nativeOpen.apply(window, arguments);
    if (target.off) { openOut(target.href); return null; }
    if (target.file) return nativeOpen.call(window, target.href, name || "_blank", features);
    window.location.assign(target.href);
    return null;
  };

  // The token goes only to this page's own origin, compared as an origin
  // (a text prefix would also match "http://127.0.0.1:1234@elsewhere/" or
  // another port starting with the same digits).
  var nativeFetch = window.fetch;
  function ownOrigin(text) {
    if (!text) return false;
    try { return new URL(text, window.location.href).origin === window.location.origin; } catch (e) { return false; }
  }
  window.fetch = function (input, init) {
    var isRequest = typeof Request !== "undefined" && input instanceof Request;
    var text = typeof input === "string" ? input : (isRequest ? input.url : "");
    if (!ownOrigin(text)) return nativeFetch.apply(window, arguments);
    var headers = new Headers((init && init.headers) || (isRequest ? input.headers : undefined));
    headers.set("X-Velk-Local", token);
    var options = Object.assign({}, init || {});
    if (!isRequest) {
      options.headers = headers;
      return nativeFetch.call(window, input, options);
    }
    delete options.headers;
    return nativeFetch.call(window, new Request(input, { headers: headers }), options);
  };
})();
)js";

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string init_script(std::string_view token) {
  std::string out(kScriptHead);
  out += json_string(token);
  out += kScriptBody;
  return out;
}

bool is_app_origin(std::string_view url, std::uint16_t port) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  if (!velk_core::ascii::iequals(parsed->scheme(), "http")) return false;
  if (parsed->encoded_host() != "127.0.0.1") return false;
  return parsed->has_port() && !parsed->port().empty() && parsed->port_number() == port && port != 0;
}

bool is_file_path(std::string_view path) { return velk_core::ascii::iends_with(path, ".pdf") || velk_core::ascii::iends_with(path, ".xlsx"); }

Navigation decide_navigation(std::string_view url, std::uint16_t port) {
  if (is_app_origin(url, port)) return Navigation::Allow;
  if (is_web(url)) return Navigation::OpenInBrowser;
  return Navigation::Deny;
}

NewWindow decide_new_window(std::string_view url, std::uint16_t port) {
  if (is_app_origin(url, port)) {
    auto parsed = boost::urls::parse_uri(url);
    return is_file_path(parsed->encoded_path()) ? NewWindow::OpenFileWindow : NewWindow::NavigateMain;
  }
  if (is_web(url)) return NewWindow::OpenInBrowser;
  return NewWindow::Deny;
}

bool may_open_from_page(std::string_view url) { return scheme_of(url) == "https"; }

std::string next_file_window_label() {
  return "file-" + std::to_string(file_window_seq.fetch_add(1, std::memory_order_seq_cst));
}

}  // namespace velk::desktop
