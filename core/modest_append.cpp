// Modest's string append, in place of the library's own in every program
// and module that links the core (core/CMakeLists.txt pulls it out of the
// archive and exports it, and desktop/app.map names it: the library calls
// it through its procedure linkage table, so the exported definition that
// comes first in the lookup order is the one every call reaches). The
// library's copies with memcpy, and when a text token is joined onto the
// one before it in the same buffer (a tag unfinished at the end of a page,
// after text) the two ranges overlap by a few bytes: the copy runs forwards
// to a lower address, which glibc's memcpy happens to do whole, but which
// is undefined and which the address sanitizer rightly reports. This one
// does the same steps with memmove, which may overlap, so no build needs a
// suppression for it, and an overflow or a use after free through it is
// still reported by memmove's own check.
#include <mycore/mystring.h>

#include <cstring>

extern "C" void mycore_string_append(mycore_string_t* str, const char* data, size_t length) {
  if (str->length + length + 1 >= str->size) mycore_string_realloc(str, str->length + length + 1);
  std::memmove(&str->data[str->length], data, length);
  str->length += length;
  str->data[str->length] = '\0';
}
