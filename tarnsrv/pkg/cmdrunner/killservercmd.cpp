// The "_killserver" command: the server stops a second after it is asked to.

#include "tarnsrv/pkg/cmdrunner/killservercmd.h"

#include <chrono>

#include "platform/log/log.h"
#include "tarnsrv/pkg/stopreq/stopreq.h"

namespace cmdrunner {

CmdResult KillServerCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  (void)c;
  (void)pk;
  errs::Error e = ctx::Go("killserver", [] {
    tlog::Printf("received /killserver, shutting down\n");
    // The process stopping meanwhile has nothing left to end.
    if (ctx::ProcessTasks().context().sleep(std::chrono::seconds(1))) return;
    // The orderly shutdown, not a bare SIGINT: the store is closed and every task joined.
    stopreq::RequestShutdown("received /killserver");
  });
  return {nullptr, e};
}

}  // namespace cmdrunner
