#include "tarnshell/pkg/shexec/clientproc.h"

#include "platform/semver/semver.h"
#include "tarnshell/pkg/shexec/shexec.h"

namespace shexec {

void ClientProc::Close() {
  // Killed first: closing its input first could let it end on its own, by whatever it does at
  // end of input, before the signal comes.
  if (Cmd && Cmd->Started()) (void)Cmd->Kill();  // best effort: it may have ended
  if (Input) Input->Close();
  // The streams of a process that is going away: a failed close has nothing to undo.
  if (StdinWriter) (void)StdinWriter->Close();
  if (StdoutReader) (void)StdoutReader->Close();
  if (StderrReader) (void)StderrReader->Close();
  // The parsers read their own copies of the pipes: stop them too, or a reader would wait on
  // whoever else still holds the pipe's other end.
  if (Output) Output->Close();
}

ClientProcResult MakeClientProc(const ctx::Context& c, std::shared_ptr<proc::Cmd> cmd) {
  ClientProcResult res;
  auto cp = std::make_shared<ClientProc>();
  cp->Cmd = cmd;
  auto in = cmd->StdinPipe();
  if (!in.ok()) {
    res.Err = errs::errorf("creating stdin pipe: %v", in.error());
    return res;
  }
  auto out = cmd->StdoutPipe();
  if (!out.ok()) {
    res.Err = errs::errorf("creating stdout pipe: %v", out.error());
    return res;
  }
  auto er = cmd->StderrPipe();
  if (!er.ok()) {
    res.Err = errs::errorf("creating stderr pipe: %v", er.error());
    return res;
  }
  cp->StdinWriter = std::make_shared<proc::File>(std::move(*in));
  cp->StdoutReader = std::make_shared<proc::File>(std::move(*out));
  cp->StderrReader = std::make_shared<proc::File>(std::move(*er));
  cp->StartTs = std::chrono::system_clock::now();
  if (errs::Error e = cmd->Start()) {
    res.Err = errs::errorf("running local client: %w", e);
    return res;
  }
  cp->Input = packet::MakePacketSender(cp->StdinWriter->fd());
  auto p1 = packet::MakePacketParser(cp->StdoutReader->fd(), false);
  auto p2 = packet::MakePacketParser(cp->StderrReader->fd(), false);
  cp->Output = packet::CombinePacketParsers(p1, p2, true);

  auto first = cp->Output->MainCh().recv(c);
  if (!first.ok()) {
    cp->Close();
    res.Err = first.error();
    return res;
  }
  if (!first->has_value()) {
    cp->Close();
    res.Err = errs::New("no init packet received from skiff client");
    return res;
  }
  packet::PacketPtr pk = **first;
  auto init = std::dynamic_pointer_cast<packet::InitPacketType>(pk);
  if (!init) {
    cp->Close();
    res.Err = errs::errorf("invalid packet received from skiff client: %s", packet::AsString(pk));
    return res;
  }
  res.InitPk = init;
  if (init->NotFound) {
    cp->Close();
    res.Err = errs::New("skiff client not found");
    return res;
  }
  if (semver::MajorMinor(init->Version) != semver::MajorMinor(SkiffVersion)) {
    cp->Close();
    res.Err = errs::errorf("invalid remote skiff version '%s', must be '=%s'", init->Version,
                           semver::MajorMinor(SkiffVersion));
    return res;
  }
  cp->InitPk = init;
  res.Proc = cp;
  return res;
}

}  // namespace shexec
