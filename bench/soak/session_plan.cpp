#include "session_plan.h"

#include <algorithm>
#include <cstdio>

#include "clock.h"
#include "pattern.h"

namespace upecho::bench {

using namespace harness;
namespace {

// Sizes spread over every power of two up to the largest, so small and
// large messages are equally common.
std::uint64_t drawMessageSize(std::uint64_t& random) {
  std::uint64_t ceiling = 1ULL << randomBetween(random, 0, 16);
  return randomBetween(random, 1, ceiling);
}

const char* endingName(Ending ending) {
  switch (ending) {
    case Ending::kClose: return "close";
    case Ending::kHalfClose: return "half-close";
    case Ending::kReset: return "reset";
  }
  return "?";
}

const char* readingName(Reading reading) {
  switch (reading) {
    case Reading::kAtOnce: return "reads at once";
    case Reading::kSlow: return "slow reader";
    case Reading::kStalled: return "stalled reader";
  }
  return "?";
}

}  // namespace

SessionPlan drawSession(std::uint64_t& random, bool mayStall) {
  SessionPlan plan;
  plan.seed = nextRandom(random);
  plan.ending = static_cast<Ending>(randomBetween(random, 0, 2));
  plan.reading = static_cast<Reading>(randomBetween(random, 0, 2));
  if (plan.reading == Reading::kStalled && !mayStall) plan.reading = Reading::kAtOnce;
  plan.pipelined = randomBetween(random, 0, 1) == 1;
  plan.resetPermille = randomBetween(random, 0, 999);
  // A stalled reader sends one stream until the buffers on the way are full
  // and the server has to hold its reply back; how much that is, the filling
  // finds out.
  if (plan.reading == Reading::kStalled) {
    plan.pipelined = true;
    plan.messageEnds = {kFillLimit};
    plan.stallFor = static_cast<Nanos>(randomBetween(random, 100, 1000)) * kNanosPerMilli;
    return plan;
  }
  std::uint64_t messages = randomBetween(random, 1, 4);
  std::uint64_t end = 0;
  for (std::uint64_t i = 0; i < messages; ++i) {
    end += drawMessageSize(random);
    plan.messageEnds.push_back(end);
  }
  // At most a few hundred slow reads, so a session ends within a second or two.
  plan.slowPiece = static_cast<std::size_t>(std::max<std::uint64_t>(randomBetween(random, 64, 4096), end / 400));
  plan.slowPause = static_cast<Nanos>(randomBetween(random, 1, 3)) * kNanosPerMilli;
  plan.resetAfter = randomBetween(random, 0, end - 1);
  return plan;
}

void endFilling(SessionPlan& plan, std::uint64_t sent) {
  plan.messageEnds = {sent};
  plan.resetAfter = sent * plan.resetPermille / 1000;
}

std::string describe(const SessionPlan& plan) {
  char text[200];
  if (plan.reading == Reading::kStalled) {
    std::snprintf(text, sizeof text, "%s, %s, %s", plan.total() == kFillLimit ? "filling the buffers" : "buffers filled",
                  readingName(plan.reading), endingName(plan.ending));
    return text;
  }
  std::snprintf(text, sizeof text, "%zu messages, %llu bytes, %s, %s, %s", plan.messageEnds.size(),
                static_cast<unsigned long long>(plan.total()), plan.pipelined ? "pipelined" : "one at a time",
                readingName(plan.reading), endingName(plan.ending));
  return text;
}

}  // namespace upecho::bench
