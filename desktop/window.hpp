// The desktop window on WebKitGTK: the main window on the local server with
// the start-up script and the link policies, the file windows, downloads.
// The toolkit's headers stay in window.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velk::desktop {

// Starts the toolkit when a display can be opened; false without one.
bool open_display(int* argc, char*** argv);

struct MainWindow {
  std::uint16_t port = 0;
  std::string token;
  // Where the web view keeps its cookies (the session cookie must survive a
  // restart, as the sealed session does) and other website data.
  std::filesystem::path data_dir;
};

// Shows the main window and runs the event loop until the main window is
// closed: 0 then. Needs `open_display` first.
int run_main_window(const MainWindow& window);

}  // namespace velk::desktop
