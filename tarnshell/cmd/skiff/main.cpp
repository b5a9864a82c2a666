// skiff: the shell agent. "--server" serves packets on the standard streams; "--single --version"
// prints the agent's "init" packet with its version (the install check).
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/ctx/ctx.h"
#include "platform/log/log.h"
#include "tarnshell/cmd/skiff/agent.h"

int main(int argc, char** argv) {
  // Declared first, so it goes last: the process's tasks end before anything main made is gone.
  ctx::ProcessOwner owner;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool server = false, single = false, version = false;
  for (const auto& a : args) {
    if (a == "--server") server = true;
    else if (a == "--single") single = true;
    else if (a == "--version") version = true;
    else {
      tlog::Printf("skiff: unknown argument %q\n", a);
      return 1;
    }
  }
  if (single && version) {
    errs::Error e = packet::SendPacket(1, skiff::MakeVersionInitPacket());
    return e ? 1 : 0;
  }
  if (server && !single) {
    auto agent = std::make_shared<skiff::Agent>(0, 1);
    return agent->Run();
  }
  tlog::Print("usage: skiff --server | skiff --single --version\n");
  return 1;
}
