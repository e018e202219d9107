// Process entry.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--extract-sheet") {
    std::fputs("velk: sheet extraction is not available in this build\n", stderr);
    return 1;
  }
  std::puts("velk: the desktop window is not part of this build yet; run `make test` to check the core library.");
  return 0;
}
