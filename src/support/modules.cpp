#include "src/support/modules.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace velk::support::modules {

void* load_entry(const char* file, const char* entry, bool quiet, Scope scope) {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    if (!quiet) std::fprintf(stderr, "velk: cannot load %s: the program's own path is unknown\n", file);
    return nullptr;
  }
  std::string path(exe, static_cast<std::size_t>(n));
  path.resize(path.rfind('/') + 1);
  path += file;
  // Bound lazily: each function the module calls in the libraries it links
  // is looked up at its first call, not all of them before the module's
  // first line runs (the application's thousand-odd, most of which the
  // first page never calls). What must be there is still checked here, at
  // load: the libraries themselves, the symbol versions the module needs
  // (the loader checks them whatever the binding, so a library older than
  // the build refuses to load, with its message), every data symbol, and
  // the entry below. A function missing from an unversioned library would
  // end the program at its first call, with the loader's "symbol lookup
  // error"; the build links every module with --no-undefined against the
  // libraries it runs with.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | (scope == Scope::shared ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle == nullptr) {
    const char* why = ::dlerror();
    if (!quiet) std::fprintf(stderr, "velk: cannot load %s: %s\n", file, why ? why : "unknown error");
    return nullptr;
  }
  void* symbol = ::dlsym(handle, entry);
  if (symbol == nullptr && !quiet) std::fprintf(stderr, "velk: cannot load %s: no %s in it\n", file, entry);
  return symbol;
}

void* load_library(const char* name) {
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "velk: cannot load %s: %s\n", name, why ? why : "unknown error");
  }
  return handle;
}

void* find_symbol(void* library, const char* name, const char* symbol) {
  void* address = ::dlsym(library, symbol);
  if (address == nullptr) std::fprintf(stderr, "velk: cannot load %s: no %s in it\n", name, symbol);
  return address;
}

}  // namespace velk::support::modules
