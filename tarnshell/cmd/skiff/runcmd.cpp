// Running commands: the "run", "data" and "sinput" packets and the command's own task.
#include "tarnshell/cmd/skiff/runcmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/b64/b64.h"
#include "platform/ctx/ctx.h"
#include "platform/shquote/shquote.h"
#include "tarnshell/cmd/skiff/agent.h"
#include "tarnshell/cmd/skiff/shellenv.h"
#include "tarnshell/cmd/skiff/sysutil.h"

namespace skiff {

using Clock = std::chrono::steady_clock;

RunningCmd::RunningCmd(std::shared_ptr<packet::RunPacketType> pk, std::optional<packet::ShellState> state)
    : pk_(std::move(pk)), state_(std::move(state)) {
  if (pk_->TermOpts) {
    if (pk_->TermOpts->Rows > 0) rows_ = static_cast<int>(base::BoundInt64(pk_->TermOpts->Rows, 2, 1024));
    if (pk_->TermOpts->Cols > 0) cols_ = static_cast<int>(base::BoundInt64(pk_->TermOpts->Cols, 10, 1024));
  }
}

void RunningCmd::wake() {
  char c = 1;
  ssize_t r = ::write(wakeW_.get(), &c, 1);
  (void)r;  // a full pipe already wakes the loop
}

errs::Error RunningCmd::QueueInput(std::string data, bool eof) {
  {
    tsa::Lock lk(m_);
    if (exited_ || killed_) return errs::New("cmd is not running");
    if (pendingIn_.size() - pendingOff_ + data.size() > MaxPendingInput)
      return errs::errorf("input buffer is full (%d bytes pending), input refused", pendingIn_.size() - pendingOff_);
    if (pendingOff_ > 0 && pendingOff_ >= pendingIn_.size() / 2) {
      pendingIn_.erase(0, pendingOff_);
      pendingOff_ = 0;
    }
    pendingIn_ += data;
    if (eof && !pk_->UsePty) closeIn_ = true;
    if (!started_) return {};  // the loop takes it once bash runs
  }
  wake();
  return {};
}

errs::Error RunningCmd::Signal(int sig) {
  tsa::Lock lk(m_);
  if (!started_) return errs::New("command has not started");
  if (exited_) return errs::New("command has ended");
  pid_t pg = 0;
  if (pk_->UsePty) pg = ::tcgetpgrp(master_.get());
  if (pg <= 0) pg = cmd_.Pid();
  if (::kill(-pg, sig) != 0 && ::kill(cmd_.Pid(), sig) != 0) return errs::errorf("kill: %s", errs::SysText(errno));
  return {};
}

void RunningCmd::SetWinSize(int rows, int cols) {
  tsa::Lock lk(m_);
  rows_ = rows;
  cols_ = cols;
  if (started_ && pk_->UsePty) (void)proc::SetWinSize(master_.get(), rows, cols);  // best effort, as above
}

void RunningCmd::Kill() {
  tsa::Lock lk(m_);
  killed_ = true;
  if (!started_ || exited_) return;
  signalGroups_nolock(SIGKILL);
  ::kill(cmd_.Pid(), SIGKILL);
}

void RunningCmd::signalGroups_nolock(int sig) {
  pid_t fg = pk_->UsePty && !exited_ ? ::tcgetpgrp(master_.get()) : -1;
  ::kill(-cmd_.Pid(), sig);
  if (fg > 0 && fg != cmd_.Pid()) ::kill(-fg, sig);
}

void RunningCmd::HangUp() {
  {
    tsa::Lock lk(m_);
    if (!started_) {
      killed_ = true;
      return;
    }
    if (hangupBy_) return;
    hangupBy_ = Clock::now() + HangupGrace;
    if (exited_) return;  // its leftovers are ended as it finishes
    // One hang-up is not enough: bash catches it to run its exit trap and then waits for its
    // program, and a program bash was just starting can lose it in bash's own handler. The grace
    // lets both end in order; the task kills the group after it.
    signalGroups_nolock(SIGHUP);
    signalGroups_nolock(SIGCONT);
  }
  wake();  // the task waits with the grace from now on
}

int RunningCmd::escalateHangup() {
  tsa::Lock lk(m_);
  if (!hangupBy_ || hangupKilled_) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*hangupBy_ - Clock::now()).count();
  if (left > 0) return static_cast<int>(std::min<int64_t>(left + 1, 60000));
  hangupKilled_ = true;
  if (!exited_) signalGroups_nolock(SIGKILL);
  return -1;
}

// When a command ends, what it left behind in its process group ends too, as a terminal hang-up
// ends it: background jobs must not outlive "cmddone" (on pipes no terminal does it for us). A
// command that was hung up leaves nothing at all: whatever ignored or lost the hang-up is killed.
void RunningCmd::endLeftovers() {
  ::kill(-cmd_.Pid(), SIGHUP);
  ::kill(-cmd_.Pid(), SIGCONT);
  tsa::Lock lk(m_);
  if (hangupBy_) ::kill(-cmd_.Pid(), SIGKILL);
}

errs::Error RunningCmd::start(Agent& a) {
  auto name = a.newTempName();
  if (!name.ok()) return name.error();
  scriptFile_ = *name + ".sh";
  if (pk_->ReturnState) stateFile_ = *name + ".state";

  const packet::ShellState* state = state_ ? &*state_ : nullptr;
  std::string cwd = state && !state->Cwd.empty() ? state->Cwd : a.homeDir_;
  RunScriptOpts so;
  so.state = state;
  so.command = pk_->Command;
  so.stateFile = stateFile_;
  std::string startDir = cwd;
  if (!isDir(cwd)) {
    startDir = isDir(a.homeDir_) ? a.homeDir_ : "/";
    so.cdTo = cwd;  // let bash say why it cannot go there
  }
  if (pk_->TermOpts) so.term = pk_->TermOpts->Term;
  if (errs::Error e = writeFile(scriptFile_, RunScript(so))) return e;

  proc::Cmd& c = cmd_;
  c.Path = a.bashPath();
  c.Args = {"bash", "--noprofile", "--norc", "-c", ". " + shquote::Quote(scriptFile_)};
  c.Dir = startDir;
  if (state) c.Env = std::vector<std::string>{"PWD=" + startDir};  // the rest comes from the state
  c.Setsid = true;
  // An agent that is killed outright hangs up its commands, as a closed terminal would.
  c.Pdeathsig = SIGHUP;
  proc::Fd slave;
  if (pk_->UsePty) {
    auto pty = proc::OpenPty();
    if (!pty.ok()) return pty.error();
    {
      tsa::Lock lk(m_);
      (void)proc::SetWinSize(pty->master.get(), rows_, cols_);  // best effort: only the layout suffers
    }
    master_ = std::move(pty->master);
    slave = std::move(pty->slave);
    slaveHold_.reset(::open(pty->slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    c.Stdin = c.Stdout = c.Stderr = slave.get();
    c.Setctty = true;
    c.Ctty = 0;
  } else {
    auto in = c.StdinPipe();
    if (!in.ok()) return in.error();
    auto out = c.StdoutPipe();
    if (!out.ok()) return out.error();
    auto er = c.StderrPipe();
    if (!er.ok()) return er.error();
    inW_ = std::move(*in);
    outR_ = std::move(*out);
    errR_ = std::move(*er);
  }
  auto wp = proc::Pipe();
  if (!wp.ok()) return wp.error();
  wakeR_ = std::move(wp->first);
  wakeW_ = std::move(wp->second);
  setNonBlock(wakeR_.get());
  setNonBlock(wakeW_.get());
  {
    tsa::Lock lk(m_);
    if (killed_) return errs::New("the command was ended before it started");  // a hang-up or the agent's end
  }
  startTs_ = Clock::now();
  if (errs::Error e = c.Start()) return e;
  // bash leads a session and group of its own: its number names the whole command
  a.guard_.Watch(c.Pid());
  slave.reset();
  pidFd_ = proc::OpenPidFd(c.Pid());
  if (pk_->UsePty) {
    setNonBlock(master_.get());
  } else {
    setNonBlock(outR_.get());
    setNonBlock(errR_.get());
    setNonBlock(inW_.get());
  }
  tsa::Lock lk(m_);
  started_ = true;
  if (killed_) {
    ::kill(-c.Pid(), SIGKILL);
    ::kill(c.Pid(), SIGKILL);
  }
  // the size may have changed while bash started
  if (pk_->UsePty) (void)proc::SetWinSize(master_.get(), rows_, cols_);  // best effort: only the layout suffers
  return {};
}

void RunningCmd::Run(Agent& a) {
  if (errs::Error e = start(a)) {
    cleanupFiles();
    a.sendErrorResp(pk_->ReqId, errs::sprintf("cannot run command: %v", e));
    a.cmdFinished(ck().str(), this);
    return;
  }
  auto cs = std::make_shared<packet::CmdStartPacketType>();
  cs->RespId = pk_->ReqId;
  cs->Ts = ctx::NowMs();
  cs->CK = pk_->CK;
  cs->Pid = cmd_.Pid();
  cs->SkiffPid = ::getpid();
  a.send(cs);  // before any output of the command
  errs::Error e = ctx::RunGuarded("skiff command", [&] { serve(a); });
  if (e) {
    auto ce = std::make_shared<packet::CmdErrorPacketType>();
    ce->CK = pk_->CK;
    ce->Error = e.message();
    a.send(ce);
    // bash may still run; the agent must not leave it behind without a command
    Kill();
    (void)cmd_.Wait();  // reaps it: the command has failed already, its status changes nothing
  }
  finish(a);
  // What is left of the group now (a job the user kept from the hang-up) is the user's own.
  a.guard_.Forget(cmd_.Pid());
  a.cmdFinished(ck().str(), this);
}

void RunningCmd::serve(Agent& a) {
  // Without a process descriptor, a thread of this task waits for bash instead; the group joins
  // it on every way out.
  ctx::TaskGroup waiter;
  if (!pidFd_) {
    errs::Error started = waiter.Go("skiff command wait", [this] {
      auto st = cmd_.Wait();
      {
        tsa::Lock lk(m_);
        exited_ = true;
        if (st.ok()) status_ = *st;
      }
      wake();
    });
    // Nothing would see bash end: the command fails, and its end ends bash.
    if (started) throw std::runtime_error(started.message());
  }
  ioLoop(a);
  endLeftovers();
  // bash has ended: send what it wrote before it ended.
  if (!pk_->UsePty) {
    if (outR_) readReady(a, outR_.get(), 1);
    if (errR_) readReady(a, errR_.get(), 2);
    return;
  }
  drainTerminal(a);
}

void RunningCmd::sendData(Agent& a, int fdNum, std::string_view data) {
  if (data.empty()) return;
  auto p = packet::MakeDataPacket();
  p->CK = pk_->CK;
  p->FdNum = fdNum;
  p->RawData.assign(data);
  a.send(p);
}

bool RunningCmd::readReady(Agent& a, int fd, int fdNum, std::string* keep) {
  // Made once: a fast command wakes this loop for every few KiB.
  std::string& buf = readBuf_;
  if (buf.size() != CmdOutputPacketSize) buf.resize(CmdOutputPacketSize);
  size_t got = 0;
  bool open = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got < buf.size()) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      open = true;
    } else {
      open = false;  // end of file, or EIO from a terminal whose other side is gone
    }
    if (got > 0) {
      if (keep)
        keep->append(buf.data(), got);
      else
        sendData(a, fdNum, std::string_view(buf.data(), got));
      bool full = got == buf.size();
      got = 0;
      if (full && n > 0) continue;  // a full packet: there may be more ready
    }
    return open;
  }
}

void RunningCmd::writePending(int fd) {
  std::string chunk;
  {
    tsa::Lock lk(m_);
    size_t n = std::min(pendingIn_.size() - pendingOff_, static_cast<size_t>(65536));
    chunk.assign(pendingIn_, pendingOff_, n);
  }
  if (chunk.empty()) return;
  ssize_t n = ::write(fd, chunk.data(), chunk.size());
  tsa::Lock lk(m_);
  if (n > 0) {
    pendingOff_ += static_cast<size_t>(n);
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    pendingOff_ = pendingIn_.size();  // the reader is gone
  }
  if (pendingOff_ == pendingIn_.size()) {
    pendingIn_.clear();
    pendingOff_ = 0;
  }
}

void RunningCmd::ioLoop(Agent& a) {
  bool outOpen = true, errOpen = !pk_->UsePty;
  for (;;) {
    bool hasIn, isExited, wantClose;
    {
      tsa::Lock lk(m_);
      hasIn = pendingIn_.size() > pendingOff_;
      isExited = exited_;
      wantClose = closeIn_ && !hasIn;
    }
    if (isExited) return;
    if (wantClose && inW_) inW_.reset();
    struct pollfd pf[5];
    int n = 0;
    pf[n++] = {wakeR_.get(), POLLIN, 0};
    int iPid = -1;
    if (pidFd_) {
      iPid = n;
      pf[n++] = {pidFd_.get(), POLLIN, 0};
    }
    int outFd = pk_->UsePty ? master_.get() : outR_.get();
    int iOut = -1, iErr = -1, iIn = -1;
    if (outOpen) {
      iOut = n;
      pf[n++] = {outFd, static_cast<short>(POLLIN | (pk_->UsePty && hasIn ? POLLOUT : 0)), 0};
    } else if (pk_->UsePty && hasIn) {
      iOut = n;
      pf[n++] = {outFd, POLLOUT, 0};
    }
    if (errOpen) {
      iErr = n;
      pf[n++] = {errR_.get(), POLLIN, 0};
    }
    if (!pk_->UsePty && inW_ && hasIn) {
      iIn = n;
      pf[n++] = {inW_.get(), POLLOUT, 0};
    }
    int r = ::poll(pf, static_cast<nfds_t>(n), escalateHangup());
    if (r == 0) continue;  // a hang-up's grace has passed: the next round kills the group
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll: " + errs::SysText(errno));
    }
    if (pf[0].revents) {
      char buf[64];
      while (::read(wakeR_.get(), buf, sizeof buf) > 0) {
      }
    }
    if (iOut >= 0 && (pf[iOut].revents & (POLLIN | POLLHUP | POLLERR)) && outOpen)
      outOpen = readReady(a, outFd, 1);
    if (iOut >= 0 && pk_->UsePty && (pf[iOut].revents & POLLOUT)) writePending(outFd);
    if (iErr >= 0 && (pf[iErr].revents & (POLLIN | POLLHUP | POLLERR))) errOpen = readReady(a, errR_.get(), 2);
    if (iIn >= 0 && (pf[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) writePending(inW_.get());
    if (iPid >= 0 && pf[iPid].revents) {
      std::optional<proc::ExitStatus> st = proc::PeekExit(pidFd_.get());
      if (!st) {
        auto waited = cmd_.Wait();
        if (waited.ok()) st = *waited;
      }
      tsa::Lock lk(m_);
      exited_ = true;
      if (st) status_ = *st;
    }
  }
}

// A terminal passes output on through a kernel queue, so "nothing to read right now" does not
// yet mean "everything read". We write a marker into the terminal ourselves: output is kept in
// order, so once the marker comes out, everything written before it has too.
void RunningCmd::drainTerminal(Agent& a) {
  std::string marker = "SKIFFEND" + randomHex(24);
  ssize_t w = ::write(slaveHold_.get(), marker.data(), marker.size());
  bool useMarker = w == static_cast<ssize_t>(marker.size());
  std::string buf;
  auto deadline = Clock::now() + std::chrono::seconds(useMarker ? 5 : 0) + std::chrono::milliseconds(200);
  for (;;) {
    bool open = readReady(a, master_.get(), 1, &buf);
    if (useMarker) {
      size_t at = buf.find(marker);
      if (at != std::string::npos) {
        sendData(a, 1, std::string_view(buf).substr(0, at));
        return;
      }
      // keep a tail that may be the start of the marker
      if (buf.size() > marker.size()) {
        size_t cut = buf.size() - marker.size();
        sendData(a, 1, std::string_view(buf).substr(0, cut));
        buf.erase(0, cut);
      }
    } else {
      sendData(a, 1, buf);
      buf.clear();
    }
    if (!open) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd pf = {master_.get(), POLLIN, 0};
    // without the marker: stop once the terminal has been quiet for a while
    int r = ::poll(&pf, 1, useMarker ? static_cast<int>(left) : 50);
    if (r == 0 && !useMarker) break;
  }
  if (!useMarker || buf.find(marker) == std::string::npos) sendData(a, 1, buf);
}

void RunningCmd::cleanupFiles() {
  if (!scriptFile_.empty()) ::unlink(scriptFile_.c_str());
  if (!stateFile_.empty()) ::unlink(stateFile_.c_str());
}

void RunningCmd::finish(Agent& a) {
  proc::ExitStatus st;
  {
    tsa::Lock lk(m_);
    st = status_;
  }
  auto done = packet::MakeCmdDonePacket(pk_->CK);
  done->ExitCode = st.exited ? st.code : 128 + st.signal;
  done->DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTs_).count();
  if (pk_->ReturnState) {
    auto data = readFile(stateFile_);
    errs::Error err = data.error();
    if (data.ok()) {
      auto parsed = ParseCapture(*data);
      if (parsed.ok())
        done->FinalState = std::make_shared<packet::ShellState>(std::move(*parsed));
      else
        err = parsed.error();
    }
    if (err) {
      auto ce = std::make_shared<packet::CmdErrorPacketType>();
      ce->CK = pk_->CK;
      ce->Error = "shell state not returned: " + err.message();
      a.send(ce);
    }
  }
  // The files go after the answer: the server waits for it, nobody waits for them.
  a.send(done);
  cleanupFiles();
}

// ---------------------------------------------------------------- the agent's side

void Agent::handleRun(const std::shared_ptr<packet::RunPacketType>& pk) {
  if (pk->CK.IsEmpty()) return sendErrorResp(pk->ReqId, "run packet has no ck");
  if (pk->StateDiff && !pk->State) return sendErrorResp(pk->ReqId, "run packet state diffs are not supported");
  for (const auto& f : pk->Fds)
    if (f.FdNum > 2) return sendErrorResp(pk->ReqId, errs::sprintf("run packet fd %d is not supported", f.FdNum));
  std::shared_ptr<RunningCmd> rc;
  {
    tsa::Lock lk(m_);
    if (cmds_.count(pk->CK.str()))
      return sendErrorResp(pk->ReqId, errs::sprintf("cmd %s is already running", pk->CK.str()));
    std::optional<packet::ShellState> state;
    if (pk->State)
      state = *pk->State;
    else
      state = initState_;
    rc = std::make_shared<RunningCmd>(pk, std::move(state));
    // Registered before it starts: the input that follows the "run" packet waits in it.
    cmds_[pk->CK.str()] = rc;
  }
  if (errs::Error e = tasks_.Go("skiff command", [self = shared_from_this(), rc] { rc->Run(*self); })) {
    cmdFinished(pk->CK.str(), rc.get());
    sendErrorResp(pk->ReqId, errs::sprintf("cannot start command: %v", e));
  }
}

void Agent::handleData(const std::shared_ptr<packet::DataPacketType>& pk) {
  std::shared_ptr<RunningCmd> rc;
  {
    tsa::Lock lk(m_);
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
  } else if (errs::Error e = rc->QueueInput(std::move(*data), pk->Eof)) {
    ack->Error = e.message();
  } else {
    // Input that is taken is not acknowledged: the server does not read those acknowledgements,
    // and this reader must not wait for room behind a command's output to send them.
    return;
  }
  send(ack);
}

void Agent::handleSpecialInput(const std::shared_ptr<packet::SpecialInputPacketType>& pk) {
  std::shared_ptr<RunningCmd> rc;
  {
    tsa::Lock lk(m_);
    auto it = cmds_.find(pk->CK.str());
    if (it != cmds_.end()) rc = it->second;
  }
  if (!rc) return;
  if (pk->WinSize && rc->usePty()) {
    int rows = static_cast<int>(base::BoundInt64(pk->WinSize->Rows, 2, 1024));
    int cols = static_cast<int>(base::BoundInt64(pk->WinSize->Cols, 10, 1024));
    rc->SetWinSize(rows, cols);
  }
  if (pk->HangUp) {
    // It names a signal as well for agents that know no hang-up; this one does the whole job.
    rc->HangUp();
  } else if (!pk->SigName.empty()) {
    int sig = proc::SignalByName(pk->SigName);
    errs::Error e = sig == 0 ? errs::errorf("invalid signal %q", pk->SigName) : rc->Signal(sig);
    if (e) {
      auto m = std::make_shared<packet::MessagePacketType>();
      m->CK = pk->CK;
      m->Message = errs::sprintf("cannot send signal %s: %v", pk->SigName, e);
      send(m);
    }
  }
}

}  // namespace skiff
