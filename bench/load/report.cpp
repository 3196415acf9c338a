/*
 * Prints a finished LoadReport to standard output in two forms, a few lines for people and one
 * key=value line for programs. Both take rates, throughput and the saturation verdict from the
 * same helpers, so these figures rest on the same sums. Latencies are held in nanoseconds and
 * become microseconds only on printing. The report is read and not changed, so neither printer
 * depends on the other.
 */
#include "report.h"

#include <cstdio>

namespace upecho::bench {
namespace {

double micros(std::uint64_t nanos) { return static_cast<double>(nanos) / 1000.0; }

// Strictly above the limit: a share of exactly kSaturatedShare still counts as not saturated.
bool saturated(const LoadReport& report) { return report.busiestThreadShare > kSaturatedShare; }

// A duration of 0 gives a rate of 0, not a division by zero that would print as inf or nan.
double perSecond(double count, const LoadReport& report) {
  return report.durationSeconds > 0 ? count / report.durationSeconds : 0;
}

// Takes the message size once per round trip, not once per direction: 16384 round trips of 64
// bytes in 1 s make 1.000 MiB/s.
double mibPerSecond(const LoadReport& report) {
  double bytes = static_cast<double>(report.roundTrips) * static_cast<double>(report.size);
  return perSecond(bytes, report) / (1024.0 * 1024.0);
}

void printLatencyLine(const LoadReport& report) {
  std::printf("  latency (us): p50 %.1f  p99 %.1f  p99.9 %.1f  max %.1f  (%llu samples)\n",
              micros(report.latency.percentile(0.50)), micros(report.latency.percentile(0.99)),
              micros(report.latency.percentile(0.999)), micros(report.latency.max()),
              static_cast<unsigned long long>(report.latency.count()));
}

void printBurst(const LoadReport& report) {
  std::printf("echo_load: burst of %d connections from %d threads, %zu-byte message each, %d idle held open\n",
              report.connections, report.threads, report.size, report.idle);
  std::printf("  all echoes back in %.3f ms; %llu of %d served\n", report.burstMs,
              static_cast<unsigned long long>(report.roundTrips), report.connections);
  std::printf("  per connection, connect to echo:\n");
  printLatencyLine(report);
  std::printf("  connect: %.3f ms mean; errors: %llu\n", report.connectMs,
              static_cast<unsigned long long>(report.errors));
}

}  // namespace

void printHumanReport(const LoadReport& report) {
  // A burst is told by connections served and the time until all echoes were back, so it leaves
  // before the per-second figures of the loop modes.
  if (report.mode == "burst") {
    printBurst(report);
    return;
  }
  std::printf("echo_load: %s loop, %d connections (%d idle, %d never reading), %zu-byte messages, "
              "%d threads, %.1f s measured after %.1f s warm-up\n",
              report.mode.c_str(), report.connections, report.idle, report.stall, report.size,
              report.threads, report.durationSeconds, report.warmupSeconds);
  std::printf("  round trips: %llu (%.0f/s), %.3f MiB/s echoed\n",
              static_cast<unsigned long long>(report.roundTrips),
              perSecond(static_cast<double>(report.roundTrips), report), mibPerSecond(report));
  if (report.mode == "open") {
    std::printf("  rate: %.1f messages/s sent of %.1f asked; %llu due but never sent (counted at their age)\n",
                report.achievedRate, report.targetRate, static_cast<unsigned long long>(report.behindSchedule));
  }
  printLatencyLine(report);
  std::printf("  connect: %.3f ms mean; errors: %llu\n", report.connectMs,
              static_cast<unsigned long long>(report.errors));
  std::printf("  busiest load thread on the CPU %.0f%% of the time: %s\n", 100 * report.busiestThreadShare,
              saturated(report) ? "SATURATED, the figures show the load generator's limit"
                                : "not saturated");
}

void printResultLine(const LoadReport& report) {
  // The keys and their order are the same in every mode; a field left unset prints its default,
  // such as burst_ms=0.000.
  std::printf("result mode=%s connections=%d idle=%d size=%zu duration_s=%g round_trips=%llu "
              "rtt_per_s=%.1f mib_per_s=%.3f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f "
              "connect_ms=%.3f errors=%llu saturated=%d achieved_rate=%.1f burst_ms=%.3f\n",
              report.mode.c_str(), report.connections, report.idle, report.size,
              report.durationSeconds,
              static_cast<unsigned long long>(report.roundTrips),
              perSecond(static_cast<double>(report.roundTrips), report), mibPerSecond(report),
              micros(report.latency.percentile(0.50)), micros(report.latency.percentile(0.99)),
              micros(report.latency.percentile(0.999)), micros(report.latency.max()), report.connectMs,
              static_cast<unsigned long long>(report.errors), saturated(report) ? 1 : 0,
              report.achievedRate, report.burstMs);
  // Into a pipe or file stdout is normally fully buffered; the flush hands over this line, and
  // what was printed before it, at once.
  std::fflush(stdout);
}

}  // namespace upecho::bench
