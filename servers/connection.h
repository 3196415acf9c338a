// What every server keeps about its connections, whichever way it waits:
// the listener, the rests of replies, and the end of a connection. It may
// not touch a loop or its wait: a loop forgets a closed connection itself.
#pragma once

#include <unordered_map>

#include "accept_step.h"
#include "unsent_reply.h"

namespace upecho {

struct EchoContext {
  Listener listener;
  // Only connections whose peer has not taken a whole reply have an entry,
  // so an idle connection costs nothing here.
  std::unordered_map<int, UnsentReply> unsentReplies;
};

// Closes a connection, forgets its unsent reply, shows what is left of a
// character it sent unfinished, announces the close, and lets the listener
// use the freed descriptor.
void closeConnection(EchoContext& context, int connectionFd);

}  // namespace upecho
