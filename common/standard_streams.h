// Standard descriptors that a program may have been started without.
#pragma once

namespace upecho {

// A socket must never land on descriptor 0, 1 or 2: a server would send every
// client's copy down it, a client would read its own socket as its input or
// send its own output to the server. Reopens any of them found closed on
// /dev/null; call it before anything opens a descriptor.
void reopenClosedStandardStreams();

}  // namespace upecho
