// echo_check's cases: one table, each row a behaviour with its name, what it
// does, its bounds, and the function that runs it.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "connect.h"
#include "flows.h"
#include "started_server.h"

namespace upecho::check {

// Connections opened before the first case and held idle through the run,
// so that the idle case sees them quiet for long, however short the run.
struct HeldIdle {
  std::vector<harness::OpenedConnection> connections;
  Nanos since = 0;  // when they were all open
};
constexpr int kHeldIdle = 10;
constexpr Nanos kHeldIdleFor = 10 * harness::kNanosPerSecond;

// Opens the held idle connections, by `deadline`.
void openHeldIdle(const sockaddr_in& address, HeldIdle& held, Nanos deadline);

struct CaseContext {
  sockaddr_in address{};
  Expect expect = Expect::kUpper;
  int connections = 1000;          // for the cases of many connections
  Nanos timeout = 0;               // each case's own
  Nanos deadline = 0;              // this case's
  StartedServer* server = nullptr; // null unless echo_check started it
  HeldIdle* heldIdle = nullptr;    // null unless the idle case runs
};

struct Verdict {
  bool passed = false;
  std::string detail;  // what was seen
  bool slow = false;   // passed, but echo was still coming at the deadline
  bool skipped = false;  // not run here, `detail` saying why; neither passed nor failed
};

// Connections in the crowd case: past select()'s 1024 descriptors.
constexpr int kCrowd = 1500;
// Descriptors echo_check needs beyond its connections: its own, the event
// loop's, the standard ones.
constexpr int kSpareDescriptors = 64;

struct CheckCase {
  const char* name;
  const char* does;    // one line, for --list
  const char* bounds;  // for --list
  bool startedOnly;    // judges the watched process, so needs -- COMMAND
  Verdict (*run)(const CaseContext& context);
};

const std::vector<CheckCase>& checkCases();

// The rows, by group of cases.
Verdict checkEcho(const CaseContext& context);
Verdict checkWhole(const CaseContext& context);
Verdict checkPingPong(const CaseContext& context);
Verdict checkMany(const CaseContext& context);
Verdict checkCrowd(const CaseContext& context);
Verdict checkBurst(const CaseContext& context);
Verdict checkNonReader(const CaseContext& context);
Verdict checkSlowSender(const CaseContext& context);
Verdict checkReset(const CaseContext& context);
Verdict checkHalfClose(const CaseContext& context);
Verdict checkCloseUnread(const CaseContext& context);
Verdict checkChurn(const CaseContext& context);
Verdict checkIdle(const CaseContext& context);
Verdict checkIdleCpu(const CaseContext& context);
Verdict checkChildren(const CaseContext& context);
Verdict checkDescriptors(const CaseContext& context);
Verdict checkAlive(const CaseContext& context);

// A verdict from flows that ran: the first failure; else slow, with what was
// still under way, if some were at the deadline; else `passed` as the detail.
Verdict verdictOf(const std::vector<Flow>& flows, const std::string& passed);

}  // namespace upecho::check
