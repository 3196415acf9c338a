#include "cases.h"

namespace upecho::check {

const std::vector<CheckCase>& checkCases() {
  static const std::vector<CheckCase> cases = {
      {"echo", "a short message, then all 256 byte values, come back as expected; then the server's end of stream",
       "--timeout", false, checkEcho},
      {"whole", "a 4 MiB message on one connection comes back whole and in order, read while it is sent",
       "reading starts 0.2 s late, into a receive buffer of 4 KiB, so that the server's sends come out partial; "
       "--timeout", false, checkWhole},
      {"pingpong", "1000 round trips in a row on one connection, each reply whole before the next message",
       "--timeout", false, checkPingPong},
      {"many", "--connections at once, 4 messages each, interleaved with the others; every byte right",
       "all connections open before the first message; --timeout", false, checkMany},
      {"burst", "--connections connects at once with no pause between them, then one message each",
       "every connection served by --timeout", false, checkBurst},
      {"nonreader", "one connection sends until its buffers fill and never reads; 10 others are served meanwhile; "
                    "then it reads and gets every byte back",
       "each echo to the others within 2 s; the filling stops after 0.5 s without progress or at 64 MiB; --timeout, "
       "but the others and the reading back have at least twice the stall bound each",
       false, checkNonReader},
      {"slowsender", "a 22-byte message sent a byte at a time with pauses comes back; 3 others are served meanwhile",
       "a byte every 0.1 s; each echo within 2 s; --timeout", false, checkSlowSender},
      {"reset", "a connection resets (SO_LINGER 0) while a reply is due, another before sending anything; a new "
                "connection afterwards is served",
       "--timeout, but the new connection has at least twice the stall bound", false, checkReset},
      {"halfclose", "4 MiB sent while reading slowly, then shutdown(SHUT_WR) at once: every byte comes back, then "
                    "the server's end of stream",
       "reads of 16 KiB 2 ms apart into a receive buffer of 32 KiB; --timeout", false, checkHalfClose},
      {"idle", "with --connections idle connections held open, one client's round trips still flow; the ratio to "
               "none idle is reported",
       "fails below 0.01 of the round trips without them, or if an idle connection is closed or sent anything; "
       "1 s of round trips each way",
       false, checkIdle},
      {"idlecpu", "the started server uses next to no CPU while 10 connections sit idle (no spinning)",
       "at most 10% of one CPU over 2 s", true, checkIdleCpu},
      {"descriptors", "after 20 more connections, the started server's descriptors come back to their number at "
                      "the start once every connection has ended (none kept per connection)",
       "within 5 s of the last connection's end", true, checkDescriptors},
      {"alive",
       "the started server still runs at the end (no case ended it) and its port still accepts connections; its "
       "memory is reported, not judged",
       "a server that refuses connections is given 5 s to end", true, checkAlive},
  };
  return cases;
}

Verdict verdictOf(const std::vector<Flow>& flows, const std::string& passed) {
  const FlowsOutcome outcome = outcomeOf(flows);
  if (outcome.failed > 0) return {false, failureText(outcome, flows.size())};
  if (outcome.slow > 0) return {true, slownessText(outcome, flows.size()), true};
  return {true, passed};
}

}  // namespace upecho::check
