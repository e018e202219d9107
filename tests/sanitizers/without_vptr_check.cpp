// The undefined-behaviour sanitizer's vptr check, turned off in the one
// program this is linked into: the descriptor-starved server
// (tests/CMakeLists.txt, in builds with that sanitizer only). The check's
// slow path, on a first sight of a type, probes the object's memory through
// a pipe it opens; in a process that holds every descriptor of its limit
// the pipe cannot be had, so the probe fails and a sound object reads as
// "invalid vptr", and a suppression cannot help, as the report names no
// type then. The program's own definitions of the check's two entry points
// come first in the lookup order, for the server library's calls as for
// its own, and check nothing; every other check of both sanitizers stays.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) {}
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) {}
