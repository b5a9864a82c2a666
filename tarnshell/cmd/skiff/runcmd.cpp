// Running commands: the "run", "data" and "sinput" packets.
#include "tarnshell/cmd/skiff/runcmd.h"

#include "platform/shquote/shquote.h"

namespace skiff {

void Agent::handleRun(const std::shared_ptr<packet::RunPacketType>& pk) {
  if (pk->CK.IsEmpty()) return sendErrorResp(pk->ReqId, "run packet has no ck");
  if (pk->StateDiff && !pk->State) return sendErrorResp(pk->ReqId, "run packet state diffs are not supported");
  for (const auto& f : pk->Fds)
    if (f.FdNum > 2) return sendErrorResp(pk->ReqId, errs::sprintf("run packet fd %d is not supported", f.FdNum));
  std::optional<packet::ShellState> state;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (cmds_.count(pk->CK.str()))
      return sendErrorResp(pk->ReqId, errs::sprintf("cmd %s is already running", pk->CK.str()));
    if (pk->State)
      state = *pk->State;
    else
      state = initState_;
  }

  auto rc = std::make_shared<RunningCmd>();
  rc->agent = this;
  rc->ck = pk->CK;
  rc->usePty = pk->UsePty;
  rc->returnState = pk->ReturnState;
  auto tdir = newTempDir();
  if (!tdir.ok()) return sendErrorResp(pk->ReqId, errs::sprintf("cannot run command: %v", tdir.error()));
  rc->tempDir = *tdir;
  rc->scriptFile = rc->tempDir + "/cmd.sh";
  if (rc->returnState) rc->stateFile = rc->tempDir + "/cmd.state";

  std::string cwd = state && !state->Cwd.empty() ? state->Cwd : homeDir_;
  RunScriptOpts so;
  so.state = state ? &*state : nullptr;
  so.command = pk->Command;
  so.stateFile = rc->stateFile;
  std::string startDir = cwd;
  if (!isDir(cwd)) {
    startDir = isDir(homeDir_) ? homeDir_ : "/";
    so.cdTo = cwd;  // let bash say why it cannot go there
  }
  int rows = 24, cols = 80;
  if (pk->TermOpts) {
    so.term = pk->TermOpts->Term;
    if (pk->TermOpts->Rows > 0) rows = static_cast<int>(base::BoundInt64(pk->TermOpts->Rows, 2, 1024));
    if (pk->TermOpts->Cols > 0) cols = static_cast<int>(base::BoundInt64(pk->TermOpts->Cols, 10, 1024));
  }
  if (errs::Error e = writeFile(rc->scriptFile, RunScript(so))) {
    ::unlink(rc->scriptFile.c_str());  // a short write leaves a part behind
    ::rmdir(rc->tempDir.c_str());
    return sendErrorResp(pk->ReqId, e.message());
  }

  proc::Cmd& c = rc->cmd;
  c.Path = "bash";
  c.Args = {"bash", "--noprofile", "--norc", "-c", ". " + shquote::Quote(rc->scriptFile)};
  c.Dir = startDir;
  if (state) c.Env = std::vector<std::string>{"PWD=" + startDir};  // the rest comes from the state
  c.Setsid = true;
  // An agent that is killed outright hangs up its commands, as a closed terminal would.
  c.Pdeathsig = SIGHUP;
  auto fail = [&](const errs::Error& e) {
    ::unlink(rc->scriptFile.c_str());
    ::rmdir(rc->tempDir.c_str());
    sendErrorResp(pk->ReqId, errs::sprintf("cannot run command: %v", e));
  };
  proc::Fd slave;
  if (rc->usePty) {
    auto pty = proc::OpenPty();
    if (!pty.ok()) return fail(pty.error());
    proc::SetWinSize(pty->master.get(), rows, cols);
    rc->master = std::move(pty->master);
    slave = std::move(pty->slave);
    rc->slaveHold.reset(::open(pty->slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    c.Stdin = c.Stdout = c.Stderr = slave.get();
    c.Setctty = true;
    c.Ctty = 0;
  } else {
    auto in = c.StdinPipe();
    auto out = c.StdoutPipe();
    auto er = c.StderrPipe();
    if (!in.ok()) return fail(in.error());
    if (!out.ok()) return fail(out.error());
    if (!er.ok()) return fail(er.error());
    rc->inW = std::move(*in);
    rc->outR = std::move(*out);
    rc->errR = std::move(*er);
  }
  auto wp = proc::Pipe();
  if (!wp.ok()) return fail(wp.error());
  rc->wakeR = std::move(wp->first);
  rc->wakeW = std::move(wp->second);
  setNonBlock(rc->wakeR.get());
  setNonBlock(rc->wakeW.get());
  rc->startMs = nowMs();
  rc->startTs = Clock::now();
  if (errs::Error e = c.Start()) return fail(e);
  slave.reset();
  if (rc->usePty) {
    setNonBlock(rc->master.get());
  } else {
    setNonBlock(rc->outR.get());
    setNonBlock(rc->errR.get());
    setNonBlock(rc->inW.get());
  }
  {
    std::lock_guard<std::mutex> lk(m_);
    cmds_[pk->CK.str()] = rc;
  }
  auto cs = std::make_shared<packet::CmdStartPacketType>();
  cs->RespId = pk->ReqId;
  cs->Ts = rc->startMs;
  cs->CK = pk->CK;
  cs->Pid = c.Pid();
  cs->SkiffPid = ::getpid();
  send(cs);  // before any output of the command
  rc->start();
}

void Agent::handleData(const std::shared_ptr<packet::DataPacketType>& pk) {
  std::shared_ptr<RunningCmd> rc;
  {
    std::lock_guard<std::mutex> lk(m_);
    auto it = cmds_.find(pk->CK.str());
    if (it != cmds_.end()) rc = it->second;
  }
  auto ack = packet::MakeDataAckPacket();
  ack->CK = pk->CK;
  ack->FdNum = pk->FdNum;
  auto data = b64::Decode(pk->Data64);
  if (!rc) {
    ack->Error = "cmd is not running";
  } else if (pk->FdNum != 0) {
    ack->Error = errs::sprintf("fd %d is not open for input", pk->FdNum);
  } else if (!data.ok()) {
    ack->Error = data.error().message();
  } else {
    // Input that is taken is not acknowledged: the server does not read those acknowledgements,
    // and this reader must not wait for room behind a command's output to send them.
    rc->queueInput(std::move(*data), pk->Eof);
    return;
  }
  send(ack);
}

void Agent::handleSpecialInput(const std::shared_ptr<packet::SpecialInputPacketType>& pk) {
  std::shared_ptr<RunningCmd> rc;
  {
    std::lock_guard<std::mutex> lk(m_);
    auto it = cmds_.find(pk->CK.str());
    if (it != cmds_.end()) rc = it->second;
  }
  if (!rc) return;
  if (pk->WinSize && rc->usePty) {
    int rows = static_cast<int>(base::BoundInt64(pk->WinSize->Rows, 2, 1024));
    int cols = static_cast<int>(base::BoundInt64(pk->WinSize->Cols, 10, 1024));
    proc::SetWinSize(rc->master.get(), rows, cols);
  }
  if (!pk->SigName.empty()) {
    int sig = proc::SignalByName(pk->SigName);
    errs::Error e = sig == 0 ? errs::errorf("invalid signal %q", pk->SigName) : rc->signal(sig);
    if (e) {
      auto m = std::make_shared<packet::MessagePacketType>();
      m->CK = pk->CK;
      m->Message = errs::sprintf("cannot send signal %s: %v", pk->SigName, e);
      send(m);
    }
  }
}

}  // namespace skiff
