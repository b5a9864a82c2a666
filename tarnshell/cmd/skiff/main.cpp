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
  // The guard is a fork of this process, so it starts before anything starts a thread.
  skiff::GroupGuard guard;
  if (server && !single) {
    auto g = skiff::GroupGuard::Start();
    if (g.ok())
      guard = std::move(*g);
    else
      tlog::Printf("skiff: commands are not guarded against the agent's end: %v\n", g.error());
  }
  // Declared before anything that starts tasks, so it goes after them: the process's tasks end
  // before anything main made is gone.
  ctx::ProcessOwner owner;
  if (single && version) {
    errs::Error e = packet::SendPacket(1, skiff::MakeVersionInitPacket());
    return e ? 1 : 0;
  }
  if (server && !single) {
    auto agent = std::make_shared<skiff::Agent>(0, 1, std::move(guard));
    return agent->Run();
  }
  tlog::Print("usage: skiff --server | skiff --single --version\n");
  return 1;
}
