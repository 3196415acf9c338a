// Time as the load tools count it: nanoseconds on the monotonic clock, and the
// CPU time the calling thread has used.
#pragma once

#include <time.h>

#include <cstdint>

namespace upecho::harness {

using Nanos = std::int64_t;

constexpr Nanos kNanosPerMicro = 1000;
constexpr Nanos kNanosPerMilli = 1000 * kNanosPerMicro;
constexpr Nanos kNanosPerSecond = 1000 * kNanosPerMilli;

inline Nanos toNanos(const timespec& time) {
  return Nanos{time.tv_sec} * kNanosPerSecond + time.tv_nsec;
}

inline Nanos monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return toNanos(now);
}

inline Nanos threadCpuNow() {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return toNanos(used);
}

inline Nanos secondsToNanos(double seconds) {
  return static_cast<Nanos>(seconds * static_cast<double>(kNanosPerSecond));
}

inline double nanosToMillis(Nanos nanos) {
  return static_cast<double>(nanos) / static_cast<double>(kNanosPerMilli);
}

}  // namespace upecho::harness
