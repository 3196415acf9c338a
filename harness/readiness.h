// Whether a server is there: a port that accepts connections. For servers
// that print no banner, and for telling a server that has gone from one that
// is slow.
#pragma once

#include <netinet/in.h>

#include <functional>

#include "clock.h"

namespace upecho::harness {

// One connect to `address`, closed again at once. 0 if the connection was
// made (a connection reset as soon as it was made counts: something accepted
// it), else the errno of the failure (ETIMEDOUT after `patience`).
int connectOnce(const sockaddr_in& address, Nanos patience);

// Tries a connect every few milliseconds until one is made (0), `deadline`
// passes or `keepWaiting` says no more (the errno of the last try).
int awaitAccepting(const sockaddr_in& address, Nanos deadline, const std::function<bool()>& keepWaiting);

}  // namespace upecho::harness
