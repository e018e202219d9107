// The parts of the program. The executable itself holds only the process
// entry; the sheet child mode (the PDF reader) and the application (the
// local server, its settings, the window's and keyring's loaders) are
// modules next to it, each loaded in its own mode, so the child starts
// without mapping and relocating the server's libraries, and the server
// without the PDF reader's.
// The WebKitGTK window and the Secret
// Service adapter are built as loadable parts of their own, next to the
// executable, and loaded only when needed: the window part once a display
// is there to show it, the keyring part at the first use of the keyring
// (the restore of the sealed session, which runs once the server answers).
// The sheet child mode and the server without a display thus never wait
// for the loader to map and relocate the toolkit's two hundred libraries.
#pragma once

#include <memory>
#include <string>

namespace velk::desktop {
class SecretStore;     // keychain.hpp
struct MainWindow;     // window.hpp
}  // namespace velk::desktop

namespace velk::desktop::parts {

// What the window part gives (see window.hpp).
struct WindowPart {
  bool (*open_display)(int* argc, char*** argv);
  int (*run_main_window)(const MainWindow& window);
};

// What the keyring part gives (see secret_service.hpp).
struct KeyringPart {
  std::unique_ptr<SecretStore> (*secret_service_store)(std::string service, std::string account);
};

// The function each part exports, by that name, giving its table; the
// application and child modules export their main functions.
inline constexpr const char* kAppEntry = "velk_app_main";
inline constexpr const char* kChildEntry = "velk_child_main";
inline constexpr const char* kWindowEntry = "velk_window_part";
inline constexpr const char* kKeyringEntry = "velk_keyring_part";

// Whether a display server may be reachable at all: without one, the
// toolkit could not open a window, and the window part is not loaded.
bool display_named();

}  // namespace velk::desktop::parts

extern "C" {
using VelkAppEntry = int (*)(int argc, char** argv);
using VelkChildEntry = int (*)();
using VelkWindowEntry = const velk::desktop::parts::WindowPart* (*)();
using VelkKeyringEntry = const velk::desktop::parts::KeyringPart* (*)();
}
