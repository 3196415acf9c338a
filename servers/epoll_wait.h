// echo_epoll's way of waiting (readiness_wait.h): one epoll instance, every
// descriptor registered level-triggered with itself as the event's data, and
// no limit of its own on connections. It may not touch a connection beyond
// its descriptor number.
#pragma once

#include "readiness_wait.h"

namespace upecho {

extern const ReadinessWait kEpollWait;

}  // namespace upecho
