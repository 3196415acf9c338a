/*
 * Holds the table that drives echo_check and the rule that turns finished flows into a verdict.
 * Each row ties a name to the texts shown by --list, a flag for cases that watch a started server,
 * and the function that runs the case. The option parser reads the same table to print the list
 * and to check the names given to --only, so a row added here is known to both. Cases built on
 * flows run them to the end and then hand them to verdictOf, which puts failure before slowness
 * and slowness before success.
 */
#include "cases.h"

namespace upecho::check {

// The table is built on the first call and lives until the program ends. Callers may therefore
// keep a pointer to a row, as caseNamed in check_options.cpp does.
const std::vector<CheckCase>& checkCases() {
  // The order of the rows is the order --list promises for the run, and some rows lean on it: idle
  // looks at connections held since before the first case, and alive speaks of the server at the
  // end. The figures in the texts are typed by hand and must follow the constants: 1564
  // descriptors is kCrowd 1500 plus kSpareDescriptors 64, and pingpong's 1000 is kRoundTrips. A
  // row that judges the server's own process needs true as its fourth value, or --only would
  // accept it without a COMMAND.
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
      {"crowd", "1500 connections open at once, past the 1024 descriptors that select() can watch; then one "
                "message each",
       "all connections open before the first message; needs 1564 descriptors (ulimit -Hn), for echo_check and "
       "for the server: echo_check raises its own soft limit and a started server's to the hard limit, and is "
       "skipped, saying so, where the hard limit is lower; --timeout",
       false, checkCrowd},
      {"nonreader", "one connection sends until its buffers fill and never reads; 10 others are served meanwhile; "
                    "then it reads and gets every byte back",
       "each echo to the others within 2 s; the filling stops after 0.5 s without progress or at 64 MiB; with -- "
       "COMMAND, the server's resident memory may grow by at most 32 MiB while it holds what the non-reader sent; "
       "--timeout, but the others and the reading back have at least twice the stall bound each",
       false, checkNonReader},
      {"slowsender", "a 22-byte message sent a byte at a time with pauses comes back; 3 others are served meanwhile",
       "a byte every 0.1 s; each echo within 2 s; --timeout", false, checkSlowSender},
      {"reset", "a connection resets (SO_LINGER 0) while a reply is due, another before sending anything; a new "
                "connection afterwards is served",
       "--timeout, but the new connection has at least twice the stall bound", false, checkReset},
      {"halfclose", "4 MiB sent while reading slowly, then shutdown(SHUT_WR) at once: every byte comes back, then "
                    "the server's end of stream",
       "reads of 16 KiB 2 ms apart into a receive buffer of 32 KiB; --timeout", false, checkHalfClose},
      {"closeunread", "3 clients each send until the server takes no more and close without reading the echo, "
                      "so that the server's sends meet a reset; the second and third end their side first and read "
                      "a little until the server has that; then a new connection is served",
       "at most 16 MiB each, the sending stopped after 0.2 s without progress; the reading at most 0.5 s, 64 KiB "
       "each 1 ms; the new connection has at least twice the stall bound",
       false, checkCloseUnread},
      {"churn", "10000 short connections one after another, 50 at a time: each sends a message, gets its echo and "
                "closes; every one served",
       "--timeout for all of them, but the 50 under way then have the stall bound; with -- COMMAND, the server's "
       "resident memory may grow by at most 4 KiB per connection on average (40 MiB over the 10000)",
       false, checkChurn},
      {"idle", "with --connections idle connections held open, one client's round trips still flow, the ratio to "
               "none idle reported; and 10 connections opened before the first case, held idle through the run, are "
               "neither closed nor sent anything",
       "fails below 0.01 of the round trips without them, or if an idle connection is closed or sent anything; "
       "1 s of round trips each way; the 10 are looked at once they have been idle at least 10 s, waiting for "
       "what the other cases left of that",
       false, checkIdle},
      {"idlecpu", "the started server uses next to no CPU while 10 connections sit idle (no spinning)",
       "at most 10% of one CPU over 2 s", true, checkIdleCpu},
      {"children", "after 20 more connections, 4 at a time, none of the started server's child processes is left "
                   "behind: no zombie (a child never waited for), no more processes running than at the start",
       "within 5 s of the last connection's end, or of the last fall in their number, by --timeout; read from "
       "/proc",
       true, checkChildren},
      {"descriptors", "after 20 more connections, 4 at a time, the started server's descriptors come back to their "
                      "number at the start once every connection has ended (none kept per connection)",
       "within 5 s of the last connection's end, or of the last fall in their number, by --timeout", true,
       checkDescriptors},
      {"alive",
       "the started server still runs at the end (no case ended it) and its port still accepts connections; its "
       "memory is reported, not judged",
       "a server that refuses connections is given 5 s to end", true, checkAlive},
  };
  return cases;
}

// Call this once the flows have run. The caller words `passed` beforehand, whatever the outcome,
// and it is dropped unless no flow failed or was slow.
Verdict verdictOf(const std::vector<Flow>& flows, const std::string& passed) {
  const FlowsOutcome outcome = outcomeOf(flows);
  // One failed flow decides it, however many were slow: with 1 failed and 3 slow out of 10, the
  // verdict is failed and its slow flag stays false.
  if (outcome.failed > 0) return {false, failureText(outcome, flows.size())};
  // Slow still counts as passed; the third value sets the slow flag, by which the run can show it
  // apart or fail it under --strict.
  if (outcome.slow > 0) return {true, slownessText(outcome, flows.size()), true};
  return {true, passed};
}

}  // namespace upecho::check
