// Whether this build runs under a sanitizer, known at compile time. The
// project's builds of that kind are the address build (with the
// undefined-behaviour checks beside it) and the thread build; GCC names
// both, Clang answers through __has_feature. GCC gives no sign of the
// undefined-behaviour checks built alone.
#pragma once

namespace velk::support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace velk::support
