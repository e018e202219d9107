// Process entry: the sheet child mode, or the desktop application, loaded
// from its module next to the executable (parts.hpp).
#include <cstdio>
#include <string_view>

#include "desktop/module_entry.hpp"
#include "desktop/parts.hpp"
#include "src/app/child.hpp"

int main(int argc, char** argv) {
  // The child mode comes before anything else: the server starts this same
  // executable to read a sheet PDF, and it must do nothing but that.
  if (argc > 1 && std::string_view(argv[1]) == "--extract-sheet") velk::app::extract_sheet_child();

  auto app = reinterpret_cast<VelkAppEntry>(velk::desktop::parts::load_entry(VELK_APP_MODULE, velk::desktop::parts::kAppEntry));
  if (app == nullptr) {
    std::fprintf(stderr, "error while running VELK: the application module is missing\n");
    return 1;
  }
  return app(argc, argv);
}
