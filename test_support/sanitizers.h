// Which sanitizer instruments this build. Their shadow memory and quarantine
// count in a process's resident size, so tests that measure memory skip.
// GCC names each sanitizer with a macro; clang 14 answers only __has_feature.
#pragma once

#if !defined(__has_feature)
#define ENS_HAS_FEATURE(feature) 0
#else
#define ENS_HAS_FEATURE(feature) __has_feature(feature)
#endif

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || ENS_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || ENS_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace test_support
