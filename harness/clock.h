// The harness's one clock type: nanoseconds on the monotonic clock (and the
// CPU time the calling thread has used), for deadlines, waits and figures.
#pragma once

#include <errno.h>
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

inline double nanosToSeconds(Nanos nanos) {
  return static_cast<double>(nanos) / static_cast<double>(kNanosPerSecond);
}

inline timespec toTimespec(Nanos nanos) {
  return timespec{static_cast<time_t>(nanos / kNanosPerSecond), static_cast<long>(nanos % kNanosPerSecond)};
}

// A poll(2) timeout for `deadline`: milliseconds left, rounded up so that a
// wait does not end just before it; 0 once it has passed.
inline int millisecondsUntil(Nanos deadline) {
  const Nanos left = deadline - monotonicNow();
  if (left <= 0) return 0;
  const Nanos millis = (left + kNanosPerMilli - 1) / kNanosPerMilli;
  return static_cast<int>(millis < 24 * 3600 * 1000 ? millis : 24 * 3600 * 1000);
}

// Sleeps until the monotonic clock reads `at` (at once if it has passed),
// sleeping on after a signal.
inline void sleepUntil(Nanos at) {
  const timespec until = toTimespec(at);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace upecho::harness
