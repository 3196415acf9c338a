// echo_load's report: a few lines for people, then the one machine line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "histogram.h"

namespace upecho::bench {

struct LoadReport {
  std::string mode;  // closed, open or burst
  int connections = 0;
  int idle = 0;
  int stall = 0;
  std::size_t size = 0;
  int threads = 0;
  double durationSeconds = 0;
  double warmupSeconds = 0;
  double targetRate = 0;
  std::uint64_t roundTrips = 0;
  LatencyHistogram latency;  // nanoseconds
  std::uint64_t connected = 0;
  double connectMs = 0;
  std::uint64_t errors = 0;
  double busiestThreadShare = 0;  // CPU time over wall time of the busiest load thread
  double achievedRate = 0;
  std::uint64_t behindSchedule = 0;
  double burstMs = 0;
};

// Above this share of its time on the CPU, a load thread is the bottleneck.
constexpr double kSaturatedShare = 0.9;

void printHumanReport(const LoadReport& report);
void printResultLine(const LoadReport& report);

}  // namespace upecho::bench
