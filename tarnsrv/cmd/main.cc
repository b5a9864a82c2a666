#include "platform/ctx/ctx.h"
#include "tarnsrv/cmd/main-server.h"

int main(int argc, char** argv) {
  // Made before the task owner, so it also bounds the joins below.
  mainserver::ShutdownWatchdog watchdog;
  // The process's tasks are stopped and joined when main returns, before static objects go.
  ctx::ProcessOwner owner;
  return mainserver::Main(argc, argv);
}
