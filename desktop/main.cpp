// Process entry: the sheet child mode or the desktop application, each
// loaded from its module next to the executable (parts.hpp).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/support/modules.hpp"
#include "desktop/parts.hpp"

int main(int argc, char** argv) {
  // The child mode comes before anything else: the server starts this same
  // executable to read a sheet PDF, and it must do nothing but that, and
  // never write to standard error, even when its module is missing.
  if (argc > 1 && std::string_view(argv[1]) == "--extract-sheet") {
    auto child = reinterpret_cast<VelkChildEntry>(
        velk::support::modules::load_entry(VELK_CHILD_MODULE, velk::desktop::parts::kChildEntry, true));
    std::_Exit(child == nullptr ? EXIT_FAILURE : child());
  }

  // Shared: the HTML library, loaded at its first use, must find the
  // module's string append (core/modest_append.cpp), the module's only
  // export besides its entry.
  auto app = reinterpret_cast<VelkAppEntry>(velk::support::modules::load_entry(
      VELK_APP_MODULE, velk::desktop::parts::kAppEntry, false, velk::support::modules::Scope::shared));
  if (app == nullptr) {
    std::fprintf(stderr, "error while running VELK: the application module is missing\n");
    return 1;
  }
  return app(argc, argv);
}
