#include <signal.h>

#include "platform/ctx/ctx.h"
#include "tarnsrv/cmd/main-server.h"

int main(int argc, char** argv) {
  // A peer that goes away (an agent's pipe, a client's socket) is an error on that write, never
  // the end of the server. Children start with the default again.
  ::signal(SIGPIPE, SIG_IGN);
  // Made before the task owner, so it also bounds the joins below.
  mainserver::ShutdownWatchdog watchdog;
  // The process's tasks are stopped and joined when main returns, before static objects go.
  ctx::ProcessOwner owner;
  return mainserver::Main(argc, argv);
}
