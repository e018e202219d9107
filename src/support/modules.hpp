// What the program loads at its first use instead of at start: its own
// modules, next to the executable, and the few system libraries that only
// some requests need. Whatever is loaded stays for the rest of the process.
#pragma once

#include <type_traits>

namespace velk::support::modules {

// Where a module's exported symbols can be found. `shared`: by every
// library loaded after it too, as if the executable exported them. The
// application module needs it: it exports its own string append for the
// HTML library, which it loads only at its first use, and a library loaded
// later looks its symbols up in the executable's scope and its own, never
// in the module that loaded it.
enum class Scope { own, shared };

// The address of the symbol `entry` in the module `file` next to the
// executable; null, with one line on standard error unless `quiet`, when
// the module cannot be loaded or does not export it. The module's calls
// into its libraries are bound at their first call (modules.cpp says what
// is checked at load).
void* load_entry(const char* file, const char* entry, bool quiet = false, Scope scope = Scope::own);

// A system library by its file name ("libcurl.so.4"), looked up as the
// dynamic loader looks up a dependency; null, with one line on standard
// error, when it cannot be loaded.
void* load_library(const char* name);

// The address of `symbol` in a library `load_library` gave; null when it
// has none (said on standard error too).
void* find_symbol(void* library, const char* name, const char* symbol);

// The functions `Table` lists, by name, from the system library `name`:
// `bind(table, set)` calls `set(field, "symbol")` for each function
// pointer of the table. True when the library loaded and every symbol was
// found.
template <class Table, class Bind>
bool load_functions(const char* name, Table& table, Bind bind) {
  void* library = load_library(name);
  if (library == nullptr) return false;
  bool complete = true;
  bind(table, [&](auto& field, const char* symbol) {
    void* address = find_symbol(library, name, symbol);
    complete = complete && address != nullptr;
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(address);
  });
  return complete;
}

}  // namespace velk::support::modules
