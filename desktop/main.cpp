// Process entry.
#include <cstdio>
#include <string_view>

#include "src/child.hpp"

int main(int argc, char** argv) {
  // The child mode comes before anything else: the server starts this same
  // executable to read a sheet PDF, and it must do nothing but that.
  if (argc > 1 && std::string_view(argv[1]) == "--extract-sheet") velk::extract_sheet_child();
  std::puts("velk: the desktop window is not part of this build yet; run `make test` to check the core library.");
  return 0;
}
