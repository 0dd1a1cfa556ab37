// Clang thread-safety annotations; empty on other compilers.
#pragma once

#if defined(__clang__)
#define MX_TSA(x) __attribute__((x))
#else
// Expands to nothing, so annotated declarations still compile where the attributes are unknown.
#define MX_TSA(x)
#endif

#define CAPABILITY(x) MX_TSA(capability(x))
#define SCOPED_CAPABILITY MX_TSA(scoped_lockable)
#define GUARDED_BY(x) MX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) MX_TSA(pt_guarded_by(x))
// The caller must already hold the named lock; EXCLUDES is the opposite, for functions that take
// the lock themselves.
#define REQUIRES(...) MX_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MX_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) MX_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS MX_TSA(no_thread_safety_analysis)
