// Included by the source files whose coroutines GCC 12 warns about: it
// inlines Asio's coroutine frame allocation (aligned_alloc behind the frame's
// own operator new) next to the frame's sized operator delete, and then
// reports the pair as mismatched. They are the matching pair.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
