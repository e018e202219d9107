// Opening a part of the program: a module in the executable's own directory,
// loaded once and kept for the rest of the process.
#pragma once

namespace velk::desktop::parts {

// The address of the symbol `entry` in the module `file` next to the
// executable; null, with one line on standard error unless `quiet`, when
// the module cannot be loaded or does not export it.
void* load_entry(const char* file, const char* entry, bool quiet = false);

}  // namespace velk::desktop::parts
