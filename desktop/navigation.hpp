// Where the main window's links and windows go: portal pages stay in the
// main window, attendance files open in a window of their own that shares
// its cookies, the rest of the web opens in the system browser. Also the
// start-up script that gives every page the per-launch local token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::desktop {

// The name under which the start-up script reaches the native side to open
// an address in the system browser.
inline constexpr std::string_view kOpenHandler = "velkOpen";

// `text` with a backslash before every '"' and every backslash doubled.
std::string json_string(std::string_view text);

// The script run at the start of every page of the main window.
std::string init_script(std::string_view token);

// Scheme "http", host "127.0.0.1" and an explicit port equal to `port`.
bool is_app_origin(std::string_view url, std::uint16_t port);

// The path ends with ".pdf" or ".xlsx", ASCII letters in any case.
bool is_file_path(std::string_view path);

enum class Navigation { Allow, OpenInBrowser, Deny };
// Before every navigation of the main window.
Navigation decide_navigation(std::string_view url, std::uint16_t port);

enum class NewWindow { OpenFileWindow, NavigateMain, OpenInBrowser, Deny };
// When a page of the main window asks for a new window.
NewWindow decide_new_window(std::string_view url, std::uint16_t port);

// Whether a page's request to open an address in the system browser is
// granted: https addresses only.
bool may_open_from_page(std::string_view url);

// "file-0", "file-1", ... : unique for the life of the process.
std::string next_file_window_label();

}  // namespace velk::desktop
