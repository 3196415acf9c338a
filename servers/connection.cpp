/*
 * Ends a connection, clearing what is kept under its descriptor number before close lets the
 * kernel reuse that number.
 */
#include "connection.h"

#include <unistd.h>

#include "chunk_copy.h"
#include "server_output.h"

namespace upecho {

void closeConnection(EchoContext& context, int connectionFd) {
  context.unsentReplies.erase(connectionFd);
  copyHeldRest(connectionFd);
  close(connectionFd);
  announceClosed(connectionFd);
  // Comes after close, so a lost spare can take the freed descriptor.
  regainListener(context.listener);
}

}  // namespace upecho
