#include "tarnshell/cmd/skiff/agent.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/b64/b64.h"
#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"
#include "platform/shquote/shquote.h"
#include "tarnshell/cmd/skiff/shellenv.h"
#include "tarnshell/pkg/packet/parser.h"

namespace skiff {

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string errnoText(int e) { return strerror(e); }

bool isDir(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void setNonBlock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string randomHex(size_t n) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  const char* hex = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) s += hex[rng() % 16];
  return s;
}

errs::Error writeFile(const std::string& path, std::string_view data) {
  proc::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errs::errorf("cannot write %s: %s", path, errnoText(errno));
  return proc::WriteAll(fd.get(), data);
}

errs::Result<std::string> readFile(const std::string& path) {
  proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errs::errorf("cannot read %s: %s", path, errnoText(errno));
  return proc::ReadAll(fd.get());
}

}  // namespace

std::string UNameStr() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return std::string(u.sysname) + "|" + u.machine;
}

std::shared_ptr<packet::InitPacketType> MakeVersionInitPacket() {
  auto p = std::make_shared<packet::InitPacketType>();
  p->Version = std::string(SkiffVersion);
  return p;
}

// ---------------------------------------------------------------- one running command

// A command running in its own bash. One task moves its output to "data" packets and input from
// the server to it; a second waits for bash to end. When bash has ended, everything it wrote is
// sent before "cmddone".
class RunningCmd : public std::enable_shared_from_this<RunningCmd> {
 public:
  Agent* agent = nullptr;
  base::CommandKey ck;
  bool usePty = false;
  bool returnState = false;
  std::string tempDir, scriptFile, stateFile;
  int64_t startMs = 0;
  Clock::time_point startTs;
  proc::Cmd cmd;
  proc::Fd master;     // the terminal's master side (pty mode)
  proc::Fd slaveHold;  // our own opening of the slave: keeps the terminal up after bash ends
  proc::Fd inW, outR, errR;  // pipes (no pty)
  proc::Fd wakeR, wakeW;

  std::mutex m;
  std::string pendingIn;
  bool closeIn = false;
  bool exited = false;
  proc::ExitStatus status;

  void wake() {
    char c = 1;
    ssize_t r = ::write(wakeW.get(), &c, 1);
    (void)r;
  }

  void queueInput(std::string data, bool eof) {
    {
      std::lock_guard<std::mutex> lk(m);
      if (exited) return;
      pendingIn += data;
      if (eof && !usePty) closeIn = true;
    }
    wake();
  }

  // The process group the command's signals go to: the terminal's foreground group, else bash's.
  errs::Error signal(int sig) {
    std::lock_guard<std::mutex> lk(m);
    if (exited) return errs::New("command has ended");
    pid_t pg = 0;
    if (usePty) pg = ::tcgetpgrp(master.get());
    if (pg <= 0) pg = cmd.Pid();
    if (::kill(-pg, sig) != 0 && ::kill(cmd.Pid(), sig) != 0) return errs::errorf("kill: %s", errnoText(errno));
    return {};
  }

  void killAll() {
    std::lock_guard<std::mutex> lk(m);
    if (exited) return;
    ::kill(-cmd.Pid(), SIGKILL);
    ::kill(cmd.Pid(), SIGKILL);
  }

  void start() {
    auto self = shared_from_this();
    std::thread([self] {
      auto st = self->cmd.Wait();
      {
        std::lock_guard<std::mutex> lk(self->m);
        self->exited = true;
        if (st.ok()) self->status = *st;
      }
      self->wake();
    }).detach();
    std::thread([self] {
      errs::Error e = ctx::RunGuarded("skiff command", [&] { self->ioLoop(); });
      if (e) {
        auto ce = std::make_shared<packet::CmdErrorPacketType>();
        ce->CK = self->ck;
        ce->Error = e.message();
        self->agent->send(ce);
      }
      self->finish();
    }).detach();
  }

 private:
  void sendData(int fdNum, std::string_view data) {
    if (data.empty()) return;
    auto p = packet::MakeDataPacket();
    p->CK = ck;
    p->FdNum = fdNum;
    p->Data64 = b64::Encode(data);
    agent->send(p);
  }

  // Reads what is there now (the descriptor is non-blocking); false at end of file.
  bool readSome(int fd, int fdNum, std::string* keep = nullptr) {
    char buf[CmdReadSize];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (keep)
          keep->append(buf, static_cast<size_t>(n));
        else
          sendData(fdNum, std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return false;  // end of file, or EIO from a terminal whose other side is gone
    }
  }

  void writePending(int fd) {
    std::string chunk;
    {
      std::lock_guard<std::mutex> lk(m);
      chunk = pendingIn;
    }
    if (chunk.empty()) return;
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) {
      std::lock_guard<std::mutex> lk(m);
      pendingIn.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      std::lock_guard<std::mutex> lk(m);
      pendingIn.clear();  // the reader is gone
    }
  }

  void ioLoop() {
    bool outOpen = true, errOpen = !usePty;
    for (;;) {
      bool hasIn, isExited, wantClose;
      {
        std::lock_guard<std::mutex> lk(m);
        hasIn = !pendingIn.empty();
        isExited = exited;
        wantClose = closeIn && pendingIn.empty();
      }
      if (isExited) break;
      if (wantClose && inW) inW.reset();
      struct pollfd pf[4];
      int n = 0;
      pf[n++] = {wakeR.get(), POLLIN, 0};
      int outFd = usePty ? master.get() : outR.get();
      int iOut = -1, iErr = -1, iIn = -1;
      if (outOpen) {
        iOut = n;
        pf[n++] = {outFd, static_cast<short>(POLLIN | (usePty && hasIn ? POLLOUT : 0)), 0};
      } else if (usePty && hasIn) {
        iOut = n;
        pf[n++] = {outFd, POLLOUT, 0};
      }
      if (errOpen) {
        iErr = n;
        pf[n++] = {errR.get(), POLLIN, 0};
      }
      if (!usePty && inW && hasIn) {
        iIn = n;
        pf[n++] = {inW.get(), POLLOUT, 0};
      }
      int r = ::poll(pf, static_cast<nfds_t>(n), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("poll: " + errnoText(errno));
      }
      if (pf[0].revents) {
        char buf[64];
        while (::read(wakeR.get(), buf, sizeof buf) > 0) {
        }
      }
      if (iOut >= 0 && (pf[iOut].revents & (POLLIN | POLLHUP | POLLERR)) && outOpen)
        outOpen = readSome(outFd, 1);
      if (iOut >= 0 && usePty && (pf[iOut].revents & POLLOUT)) writePending(outFd);
      if (iErr >= 0 && (pf[iErr].revents & (POLLIN | POLLHUP | POLLERR))) errOpen = readSome(errR.get(), 2);
      if (iIn >= 0 && (pf[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) writePending(inW.get());
    }
    // bash has ended: send what it wrote before it ended.
    if (!usePty) {
      if (outOpen) readSome(outR.get(), 1);
      if (errOpen) readSome(errR.get(), 2);
      return;
    }
    drainTerminal();
  }

  // A terminal passes output on through a kernel queue, so "nothing to read right now" does not
  // yet mean "everything read". We write a marker into the terminal ourselves: output is kept in
  // order, so once the marker comes out, everything written before it has too.
  void drainTerminal() {
    std::string marker = "SKIFFEND" + randomHex(24);
    ssize_t w = ::write(slaveHold.get(), marker.data(), marker.size());
    bool useMarker = w == static_cast<ssize_t>(marker.size());
    std::string buf;
    auto deadline = Clock::now() + std::chrono::seconds(useMarker ? 5 : 0) + std::chrono::milliseconds(200);
    for (;;) {
      bool open = readSome(master.get(), 1, &buf);
      if (useMarker) {
        size_t at = buf.find(marker);
        if (at != std::string::npos) {
          sendData(1, std::string_view(buf).substr(0, at));
          return;
        }
        // keep a tail that may be the start of the marker
        if (buf.size() > marker.size()) {
          size_t cut = buf.size() - marker.size();
          sendData(1, std::string_view(buf).substr(0, cut));
          buf.erase(0, cut);
        }
      } else {
        sendData(1, buf);
        buf.clear();
      }
      if (!open) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      struct pollfd pf = {master.get(), POLLIN, 0};
      // without the marker: stop once the terminal has been quiet for a while
      int r = ::poll(&pf, 1, useMarker ? static_cast<int>(left) : 50);
      if (r == 0 && !useMarker) break;
    }
    if (!useMarker) sendData(1, buf);
    else if (buf.find(marker) == std::string::npos) sendData(1, buf);
  }

  void finish() {
    proc::ExitStatus st;
    {
      std::lock_guard<std::mutex> lk(m);
      st = status;
    }
    auto done = packet::MakeCmdDonePacket(ck);
    done->ExitCode = st.exited ? st.code : 128 + st.signal;
    done->DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTs).count();
    if (returnState) {
      auto data = readFile(stateFile);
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
        ce->CK = ck;
        ce->Error = "shell state not returned: " + err.message();
        agent->send(ce);
      }
    }
    if (!scriptFile.empty()) ::unlink(scriptFile.c_str());
    if (!stateFile.empty()) ::unlink(stateFile.c_str());
    ::rmdir(tempDir.c_str());
    agent->send(done);
    agent->cmdFinished(ck.str());
  }
};

// ---------------------------------------------------------------- the agent

Agent::Agent(int inFd, int outFd) : inFd_(inFd), outFd_(outFd) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) {
    user_ = res->pw_name;
    homeDir_ = res->pw_dir;
  }
  if (const char* h = ::getenv("HOME"); h && *h) homeDir_ = h;
  if (homeDir_.empty()) homeDir_ = "/";
  umask_ = ::umask(022);
  ::umask(umask_);
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) hostName_ = host;
}

Agent::~Agent() = default;

void Agent::send(packet::PacketPtr pk) {
  // A closed sender means the server is gone; the packet has nowhere to go.
  sender_->SendPacket(std::move(pk));
}

namespace {

std::string tempRoot() {
  const char* tmp = ::getenv("TMPDIR");
  std::string root = tmp && *tmp ? tmp : "/tmp";
  return isDir(root) ? root : "/tmp";
}

// Folders of agents that were killed outright (as the server ends an agent) with commands
// running: "skiff-<pid>-*" of ours whose agent is gone.
void sweepTempDirs() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(tempRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("skiff-", 0) != 0) continue;
    size_t dash = name.find('-', 6);
    if (dash == std::string::npos || dash == 6) continue;
    std::string pidText = name.substr(6, dash - 6);
    if (pidText.find_first_not_of("0123456789") != std::string::npos || pidText.size() > 9) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    pid_t pid = static_cast<pid_t>(std::stol(pidText));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

}  // namespace

errs::Result<std::string> Agent::newTempDir() {
  // One private folder per use, removed right after it.
  std::string tmpl = errs::sprintf("%s/skiff-%d-XXXXXX", tempRoot(), ::getpid());
  if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
  return errs::errorf("cannot make a temp folder: %s", errnoText(errno));
}

errs::Result<packet::ShellState> Agent::captureInitState() {
  auto dir = newTempDir();
  if (!dir.ok()) return dir.error();
  std::string file = *dir + "/init.state";
  struct RmDir {
    std::string d;
    ~RmDir() { ::rmdir(d.c_str()); }
  } rmdirLater{*dir};
  std::string capture = CaptureCommands(file);
  errs::Error lastErr;
  // First the user's login shell start-up, as an interactive shell would read it; when that
  // fails (or hangs), a plain bash.
  std::vector<std::vector<std::string>> tries = {{"bash", "-l", "-i", "-c", capture},
                                                 {"bash", "--noprofile", "--norc", "-c", capture}};
  for (auto& args : tries) {
    ::unlink(file.c_str());
    proc::Cmd c("bash", args);
    c.Dir = isDir(homeDir_) ? homeDir_ : "/";
    c.Setsid = true;  // no terminal: the start-up files cannot stop on it
    if (errs::Error e = c.Start()) {
      lastErr = e;
      continue;
    }
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(InitCaptureTimeoutSec));
    auto st = c.Wait(cx);
    if (!st.ok()) {
      ::kill(-c.Pid(), SIGKILL);
      c.Kill();
      c.Wait();
      lastErr = errs::New("shell start-up timed out");
      continue;
    }
    auto data = readFile(file);
    ::unlink(file.c_str());
    if (!data.ok()) {
      lastErr = data.error();
      continue;
    }
    auto parsed = ParseCapture(*data);
    if (parsed.ok()) return parsed;
    lastErr = parsed.error();
  }
  return errs::errorf("cannot capture shell state: %v", lastErr);
}

std::shared_ptr<packet::InitPacketType> Agent::makeInitPacket(const std::string& respId) {
  auto p = std::make_shared<packet::InitPacketType>();
  p->RespId = respId;
  p->Version = std::string(SkiffVersion);
  p->HomeDir = homeDir_;
  p->User = user_;
  p->HostName = hostName_;
  p->UName = UNameStr();
  p->Shell = "bash";
  auto st = captureInitState();
  if (st.ok()) {
    p->State = std::make_shared<packet::ShellState>(*st);
    std::lock_guard<std::mutex> lk(m_);
    initState_ = *st;
  } else {
    auto es = std::make_shared<packet::ShellState>();
    es->Cwd = homeDir_;
    es->Error = st.error().message();
    p->State = es;
  }
  return p;
}

int Agent::Run() {
  ::signal(SIGPIPE, SIG_IGN);
  sender_ = packet::MakePacketSender(outFd_);
  sweepTempDirs();
  send(makeInitPacket(""));

  auto parser = packet::MakePacketParser(inFd_, false);
  for (;;) {
    auto r = parser->MainCh().recv(ctx::Context());
    if (!r.ok() || !r->has_value()) break;
    packet::PacketPtr pk = std::move(**r);
    ctx::RunGuarded("skiff packet", [&] { dispatch(pk); });
  }
  shutdown();
  sender_->Close();
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(5));
  sender_->WaitDone(cx);
  return 0;
}

void Agent::shutdown() {
  std::vector<std::shared_ptr<RunningCmd>> cmds;
  {
    std::lock_guard<std::mutex> lk(m_);
    for (auto& [k, c] : cmds_) cmds.push_back(c);
  }
  for (auto& c : cmds) c->killAll();
  for (auto& [id, w] : writes_) {
    if (w.fd >= 0) ::close(w.fd);
    if (!w.tmpPath.empty()) ::unlink(w.tmpPath.c_str());
  }
  writes_.clear();
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return cmds_.empty() && tasks_ == 0; });
}

void Agent::cmdFinished(const std::string& ck) {
  std::lock_guard<std::mutex> lk(m_);
  cmds_.erase(ck);
  cv_.notify_all();
}

void Agent::sendErrorResp(const std::string& reqId, const std::string& err) {
  auto r = std::make_shared<packet::ResponsePacketType>();
  r->RespId = reqId;
  r->Success = false;
  r->Error = err;
  send(r);
}

void Agent::dispatch(const packet::PacketPtr& pk) {
  const std::string t = pk->GetType();
  if (t == "run") return handleRun(std::dynamic_pointer_cast<packet::RunPacketType>(pk));
  if (t == "data") return handleData(std::dynamic_pointer_cast<packet::DataPacketType>(pk));
  if (t == "sinput") return handleSpecialInput(std::dynamic_pointer_cast<packet::SpecialInputPacketType>(pk));
  if (t == "reinit") return handleReInit(std::dynamic_pointer_cast<packet::ReInitPacketType>(pk));
  if (t == "compgen") return handleCompGen(std::dynamic_pointer_cast<packet::CompGenPacketType>(pk));
  if (t == "streamfile") return handleStreamFile(std::dynamic_pointer_cast<packet::StreamFilePacketType>(pk));
  if (t == "writefile") return handleWriteFile(std::dynamic_pointer_cast<packet::WriteFilePacketType>(pk));
  if (t == "filedata") return handleFileData(std::dynamic_pointer_cast<packet::FileDataPacketType>(pk));
  if (t == "dataack" || t == "dataend" || t == "raw") return;
  if (auto rpc = std::dynamic_pointer_cast<packet::RpcPacketType>(pk))
    return sendErrorResp(rpc->GetReqId(), errs::sprintf("invalid packet type '%s' for skiff", t));
  auto m = std::make_shared<packet::MessagePacketType>();
  m->Message = errs::sprintf("skiff ignored packet %s", packet::AsString(pk));
  send(m);
}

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

void Agent::handleReInit(const std::shared_ptr<packet::ReInitPacketType>& pk) {
  {
    std::lock_guard<std::mutex> lk(m_);
    tasks_++;
  }
  std::string reqId = pk->ReqId;
  std::thread([this, reqId] {
    ctx::RunGuarded("skiff reinit", [&] { send(makeInitPacket(reqId)); });
    std::lock_guard<std::mutex> lk(m_);
    tasks_--;
    cv_.notify_all();
  }).detach();
}

void Agent::handleCompGen(const std::shared_ptr<packet::CompGenPacketType>& pk) {
  if (!packet::IsValidCompGenType(pk->CompType))
    return sendErrorResp(pk->ReqId, errs::sprintf("invalid compgen type '%s'", pk->CompType));
  {
    std::lock_guard<std::mutex> lk(m_);
    tasks_++;
  }
  std::thread([this, pk] {
    ctx::RunGuarded("skiff compgen", [&] {
      std::optional<packet::ShellState> st;
      {
        std::lock_guard<std::mutex> lk(m_);
        st = initState_;
      }
      // Commands and variables as the user's shell knows them: the start-up state restored.
      std::string script = "exec 2>/dev/null\n";
      if (st && (pk->CompType == "command" || pk->CompType == "variable")) script += RestoreCommands(*st);
      script += CompGenCommands(pk->CompType) + "\n";
      proc::Cmd c("bash", {"bash", "--noprofile", "--norc", "-c", script, "bash", pk->Prefix});
      c.Dir = isDir(pk->Cwd) ? pk->Cwd : (isDir(homeDir_) ? homeDir_ : "/");
      c.Setsid = true;
      auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(10));
      auto [out, err] = c.CombinedOutput(cx);
      if (err && out.empty()) {
        sendErrorResp(pk->ReqId, errs::sprintf("compgen failed: %v", err));
        return;
      }
      std::set<std::string> uniq;
      size_t start = 0;
      for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '\0') {
          if (i > start) uniq.insert(out.substr(start, i - start));
          start = i + 1;
        }
      }
      boost::json::array comps;
      bool hasMore = false;
      for (const auto& s : uniq) {
        if (comps.size() >= MaxCompGenValues) {
          hasMore = true;
          break;
        }
        comps.emplace_back(boost::json::string(s));
      }
      auto r = std::make_shared<packet::ResponsePacketType>();
      r->RespId = pk->ReqId;
      r->Success = true;
      boost::json::object data;
      data["comps"] = std::move(comps);
      data["hasmore"] = hasMore;
      r->Data = std::move(data);
      send(r);
    });
    std::lock_guard<std::mutex> lk(m_);
    tasks_--;
    cv_.notify_all();
  }).detach();
}

void Agent::handleStreamFile(const std::shared_ptr<packet::StreamFilePacketType>& pk) {
  auto resp = std::make_shared<packet::StreamFileResponseType>();
  resp->RespId = pk->ReqId;
  auto failResp = [&](const std::string& e) {
    resp->Done = true;
    resp->Error = e;
    send(resp);
  };
  if (pk->Path.empty() || pk->Path[0] != '/') return failResp(errs::sprintf("path %q is not absolute", pk->Path));
  if (pk->ByteRange && !pk->ByteRange->empty()) return failResp("byterange is not supported");
  packet::FileInfo info;
  size_t slash = pk->Path.find_last_of('/');
  info.Name = slash == std::string::npos || slash + 1 == pk->Path.size() ? pk->Path : pk->Path.substr(slash + 1);
  struct stat st;
  if (::stat(pk->Path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failResp(errs::sprintf("cannot stat %s: %s", pk->Path, errnoText(errno)));
    info.NotFound = true;
    resp->Info = info;
    resp->Done = true;
    return send(resp);
  }
  info.Size = st.st_size;
  info.ModTs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  info.IsDir = S_ISDIR(st.st_mode);
  info.Perm = st.st_mode & 0777;
  resp->Info = info;
  if (pk->StatOnly || info.IsDir) {
    resp->Done = true;
    return send(resp);
  }
  proc::Fd fd(::open(pk->Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failResp(errs::sprintf("cannot open %s: %s", pk->Path, errnoText(errno)));
  send(resp);
  {
    std::lock_guard<std::mutex> lk(m_);
    tasks_++;
  }
  auto fdp = std::make_shared<proc::Fd>(std::move(fd));
  std::string reqId = pk->ReqId;
  std::thread([this, fdp, reqId] {
    ctx::RunGuarded("skiff streamfile", [&] {
      std::vector<char> buf(StreamFileChunkSize);
      for (;;) {
        auto fdata = packet::MakeFileDataPacket(reqId);
        size_t got = 0;
        bool eof = false;
        while (got < buf.size()) {
          ssize_t n = ::read(fdp->get(), buf.data() + got, buf.size() - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            fdata->Error = errs::sprintf("error reading file: %s", errnoText(errno));
            break;
          }
          if (n == 0) {
            eof = true;
            break;
          }
          got += static_cast<size_t>(n);
        }
        fdata->Data = std::string(buf.data(), got);
        fdata->Eof = eof && fdata->Error.empty();
        bool last = eof || !fdata->Error.empty();
        send(fdata);
        if (last) break;
      }
    });
    std::lock_guard<std::mutex> lk(m_);
    tasks_--;
    cv_.notify_all();
  }).detach();
}

void Agent::handleWriteFile(const std::shared_ptr<packet::WriteFilePacketType>& pk) {
  auto ready = std::make_shared<packet::WriteFileReadyPacketType>();
  ready->RespId = pk->ReqId;
  auto fail = [&](const std::string& e) {
    ready->Error = e;
    send(ready);
  };
  if (pk->Path.empty() || pk->Path[0] != '/') return fail(errs::sprintf("path %q is not absolute", pk->Path));
  if (writes_.count(pk->ReqId)) return fail("duplicate writefile request");
  PendingWrite w;
  w.path = pk->Path;
  struct stat st;
  bool exists = ::stat(pk->Path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(errs::sprintf("cannot write %s: is a directory", pk->Path));
  if (pk->UseTemp) {
    // Write beside the file, then rename over it: readers never see a half-written file.
    size_t slash = pk->Path.find_last_of('/');
    std::string dir = pk->Path.substr(0, slash == 0 ? 1 : slash);
    std::string base = pk->Path.substr(slash + 1);
    std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".skiff-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(errs::sprintf("cannot create temp file in %s: %s", dir, errnoText(errno)));
    ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~umask_));
    w.fd = fd;
    w.tmpPath = tmpl;
  } else {
    w.fd = ::open(pk->Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (w.fd < 0) return fail(errs::sprintf("cannot open %s: %s", pk->Path, errnoText(errno)));
  }
  writes_[pk->ReqId] = std::move(w);
  send(ready);
}

void Agent::handleFileData(const std::shared_ptr<packet::FileDataPacketType>& pk) {
  auto it = writes_.find(pk->RespId);
  if (it == writes_.end()) return;
  PendingWrite& w = it->second;
  if (!pk->Error.empty() && w.err.empty()) w.err = "write aborted: " + pk->Error;
  if (w.err.empty() && pk->Data && !pk->Data->empty()) {
    if (errs::Error e = proc::WriteAll(w.fd, *pk->Data)) w.err = errs::sprintf("error writing %s: %v", w.path, e);
  }
  if (!pk->Eof && pk->Error.empty()) return;
  if (w.err.empty() && ::fsync(w.fd) != 0 && errno != EINVAL)
    w.err = errs::sprintf("error writing %s: %s", w.path, errnoText(errno));
  if (::close(w.fd) != 0 && w.err.empty()) w.err = errs::sprintf("error closing %s: %s", w.path, errnoText(errno));
  if (!w.tmpPath.empty()) {
    if (w.err.empty() && ::rename(w.tmpPath.c_str(), w.path.c_str()) != 0)
      w.err = errs::sprintf("cannot rename temp file to %s: %s", w.path, errnoText(errno));
    if (!w.err.empty()) ::unlink(w.tmpPath.c_str());
  }
  auto done = std::make_shared<packet::WriteFileDonePacketType>();
  done->RespId = pk->RespId;
  done->Error = w.err;
  writes_.erase(it);
  send(done);
}

}  // namespace skiff
