// One started agent process: its packet sender on standard input, one parser over standard
// output and error together (with response routing), and the greeting it answered with.
#pragma once

#include <chrono>
#include <memory>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/proc/proc.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnshell/pkg/packet/parser.h"
#include "tarnshell/pkg/packet/sender.h"

namespace shexec {

struct ClientProc {
  std::shared_ptr<proc::Cmd> Cmd;
  std::shared_ptr<packet::InitPacketType> InitPk;
  std::chrono::system_clock::time_point StartTs;
  proc::FilePtr StdinWriter;
  proc::FilePtr StdoutReader;
  proc::FilePtr StderrReader;
  std::shared_ptr<packet::PacketSender> Input;
  std::shared_ptr<packet::PacketParser> Output;

  // Closes the sender and the three pipes and kills the process (SIGKILL); does not wait for it.
  void Close();
};

// What MakeClientProc gives: the process (on success only), the greeting (also with the errors
// "skiff client not found" and the version mismatch), and the error.
struct ClientProcResult {
  std::shared_ptr<ClientProc> Proc;
  std::shared_ptr<packet::InitPacketType> InitPk;
  errs::Error Err;
};

// Starts cmd (prepared, not started), attaches the packet sender and parsers to its streams and
// waits for the agent's greeting or the end of the context.
ClientProcResult MakeClientProc(const ctx::Context& c, std::shared_ptr<proc::Cmd> cmd);

}  // namespace shexec
