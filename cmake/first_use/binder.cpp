// The binder of the libraries loaded at their first use (cmake/first_use.cmake):
// the stubs' first call of a function lands here, which loads its library
// (once, with every library it needs) and finds the function, that the stub
// then jumps to, and every later call at once.
//
// The program is linked against the stubs, not the library: a library or a
// function missing at run time shows only at the first call of that
// function, as a lazily bound symbol would, and ends the program there with
// a line on standard error that names it, where the dynamic loader would
// end it with its own "symbol lookup error".
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

// As the generated assembly lays it out (cmake/first_use.cmake).
struct Library {
  const char* file;
  const char* const* names;
  void** slots;
  void* handle;
};

[[noreturn]] void give_up(const char* what, const char* file, const char* detail) {
  std::fprintf(stderr, "velk: %s %s: %s\n", what, file, detail);
  // As the dynamic loader ends a program whose symbol it cannot bind.
  ::_exit(127);
}

std::mutex binding;

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* velk_first_use_bind(Library* library, unsigned index) {
  // First calls are few (one per function), so one lock serves them all.
  const std::lock_guard<std::mutex> hold(binding);
  if (library->handle == nullptr) {
    library->handle = ::dlopen(library->file, RTLD_NOW | RTLD_LOCAL);
    if (library->handle == nullptr) {
      const char* why = ::dlerror();
      give_up("cannot load", library->file, why ? why : "unknown error");
    }
  }
  void* address = ::dlsym(library->handle, library->names[index]);
  if (address == nullptr) give_up("cannot bind a function of", library->file, library->names[index]);
  __atomic_store_n(&library->slots[index], address, __ATOMIC_RELEASE);
  return address;
}
