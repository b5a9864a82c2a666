#include "platform/proc/proc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <thread>

extern char** environ;

namespace proc {

namespace {

struct SigName {
  int num;
  const char* name;   // without "SIG"
  const char* text;   // as ExitStatus prints it
};
const SigName kSignals[] = {
    {SIGHUP, "HUP", "hangup"},         {SIGINT, "INT", "interrupt"},
    {SIGQUIT, "QUIT", "quit"},         {SIGILL, "ILL", "illegal instruction"},
    {SIGTRAP, "TRAP", "trace/breakpoint trap"}, {SIGABRT, "ABRT", "aborted"},
    {SIGBUS, "BUS", "bus error"},      {SIGFPE, "FPE", "floating point exception"},
    {SIGKILL, "KILL", "killed"},       {SIGUSR1, "USR1", "user defined signal 1"},
    {SIGSEGV, "SEGV", "segmentation fault"}, {SIGUSR2, "USR2", "user defined signal 2"},
    {SIGPIPE, "PIPE", "broken pipe"},  {SIGALRM, "ALRM", "alarm clock"},
    {SIGTERM, "TERM", "terminated"},   {SIGCHLD, "CHLD", "child exited"},
    {SIGCONT, "CONT", "continued"},    {SIGSTOP, "STOP", "stopped (signal)"},
    {SIGTSTP, "TSTP", "stopped"},      {SIGTTIN, "TTIN", "stopped (tty input)"},
    {SIGTTOU, "TTOU", "stopped (tty output)"}, {SIGURG, "URG", "urgent I/O condition"},
    {SIGXCPU, "XCPU", "CPU time limit exceeded"}, {SIGXFSZ, "XFSZ", "file size limit exceeded"},
    {SIGVTALRM, "VTALRM", "virtual timer expired"}, {SIGPROF, "PROF", "profiling timer expired"},
    {SIGWINCH, "WINCH", "window changed"}, {SIGIO, "IO", "I/O possible"},
    {SIGSYS, "SYS", "bad system call"},
};

// argv/envp as NUL-terminated arrays that live as long as this object.
struct CStrings {
  std::vector<std::string> s;
  std::vector<char*> p;
  explicit CStrings(const std::vector<std::string>& v) : s(v) {
    for (auto& x : s) p.push_back(x.data());
    p.push_back(nullptr);
  }
  char** get() { return p.data(); }
};

}  // namespace

// ---------------------------------------------------------------- descriptors

errs::Result<std::pair<Fd, Fd>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errs::SysError("pipe", errno);
  return std::make_pair(Fd(p[0]), Fd(p[1]));
}

int File::fd() const {
  std::lock_guard<std::mutex> lk(m_);
  return closed_ ? -1 : fd_.get();
}

File::~File() = default;

errs::Error File::Close() {
  std::lock_guard<std::mutex> lk(m_);
  if (closed_ || !fd_) {
    closed_ = true;
    return {};
  }
  closed_ = true;
  fd::Fd nul(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nul || ::dup3(nul.get(), fd_.get(), O_CLOEXEC) < 0) {
    int e = errno;
    // Without /dev/null the descriptor is closed outright.
    fd_.reset();
    return errs::SysError("close", e);
  }
  return {};
}

errs::Result<size_t> File::Read(char* buf, size_t n) {
  int f = fd();
  if (f < 0) return errs::New("read: file already closed");
  for (;;) {
    ssize_t r = ::read(f, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // A pseudo-terminal master reads EIO once the other side is gone: that is its end of file.
    if (errno == EIO) return static_cast<size_t>(0);
    return errs::SysError("read", errno);
  }
}

errs::Error File::WriteAll(std::string_view data) {
  int f = fd();
  if (f < 0) return errs::New("write: file already closed");
  return proc::WriteAll(f, data);
}

errs::Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) return out;
    if (errno == EINTR) continue;
    if (errno == EIO) return out;
    return errs::SysError("read", errno);
  }
}

errs::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return errs::SysError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// ---------------------------------------------------------------- pseudo-terminals

errs::Result<Pty> OpenPty() {
  Pty p;
  p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return errs::SysError("open pty master", errno);
  if (::grantpt(p.master.get()) != 0) return errs::SysError("grantpt", errno);
  if (::unlockpt(p.master.get()) != 0) return errs::SysError("unlockpt", errno);
  char name[128];
  if (int e = ::ptsname_r(p.master.get(), name, sizeof name); e != 0) return errs::SysError("ptsname", e);
  p.slave_name = name;
  p.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave) return errs::SysError("open pty slave", errno);
  return p;
}

errs::Error SetWinSize(int fd, int rows, int cols) {
  struct winsize ws = {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return errs::SysError("set window size", errno);
  return {};
}

// ---------------------------------------------------------------- names and paths

std::string ExitStatus::String() const {
  if (exited) return errs::sprintf("exit status %d", code);
  for (const auto& s : kSignals)
    if (s.num == signal) return errs::sprintf("signal: %s", s.text);
  return errs::sprintf("signal: %d", signal);
}

int SignalByName(std::string_view name) {
  if (name.empty()) return 0;
  bool digits = true;
  for (char c : name) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    if (name.size() > 3) return 0;
    int n = std::stoi(std::string(name));
    return n > 0 && n < NSIG ? n : 0;
  }
  std::string up;
  for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up.rfind("SIG", 0) == 0) up = up.substr(3);
  for (const auto& s : kSignals)
    if (up == s.name) return s.num;
  return 0;
}

errs::Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return errs::New("exec: no command");
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t c = dirs.find(':');
    std::string full(dirs.substr(0, c));
    if (full.empty()) full.push_back('.');
    full.push_back('/');
    full.append(name);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    if (c == std::string_view::npos) break;
    dirs.remove_prefix(c + 1);
  }
  return errs::errorf("exec: %q: executable file not found in $PATH", name);
}

// ---------------------------------------------------------------- Cmd

Cmd::~Cmd() = default;

errs::Result<Fd> Cmd::make_pipe(int* slot, bool child_reads) {
  if (pid_ > 0) return errs::New("exec: pipe after process started");
  auto p = Pipe();
  if (!p.ok()) return p.error();
  Fd r = std::move(p->first), w = std::move(p->second);
  Fd& child = child_reads ? r : w;
  *slot = child.get();
  close_after_start_.push_back(std::move(child));
  return child_reads ? std::move(w) : std::move(r);
}

errs::Result<Fd> Cmd::StdinPipe() { return make_pipe(&Stdin, true); }
errs::Result<Fd> Cmd::StdoutPipe() { return make_pipe(&Stdout, false); }
errs::Result<Fd> Cmd::StderrPipe() { return make_pipe(&Stderr, false); }

namespace {

// The forked child. Only raw system calls: no C library locks, no sanitizer interceptors, nothing
// another thread of the parent could have held at fork. (posix_spawn would do for most children,
// but it leaves the C library's internal signals ignored and cannot take a controlling terminal.)
[[noreturn]] void childAfterFork(const std::vector<int>& src, bool setsid, bool setctty, int ctty,
                                 int pdeathsig, pid_t parent, const char* dir, const char* path, char** argv,
                                 char** envp, int errfd) {
  // The kernel's sigaction record, all zero: handler SIG_DFL, no flags, empty mask.
  unsigned long ksa[4] = {0, 0, 0, 0};
  for (long s = 1; s <= 64; s++) ::syscall(SYS_rt_sigaction, s, ksa, nullptr, 8L);
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8L);
  int err = 0;
  if (pdeathsig != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<unsigned long>(pdeathsig), 0UL, 0UL, 0UL) != 0) {
      err = errno;
      goto fail;
    }
    // the parent may have gone before the request took hold
    if (::syscall(SYS_getppid) != parent) ::syscall(SYS_exit_group, 127);
  }
  if (setsid && ::syscall(SYS_setsid) < 0) {
    err = errno;
    goto fail;
  }
  // Every source descriptor lies above the targets (the parent made sure), so no dup here
  // overwrites a descriptor a later one still needs; the copy is made without close-on-exec.
  for (size_t i = 0; i < src.size(); i++) {
    if (::syscall(SYS_dup3, src[i], static_cast<long>(i), 0L) < 0) {
      err = errno;
      goto fail;
    }
  }
  // Descriptors we did not hand over (also ones inherited without close-on-exec) end at exec.
  if (::syscall(SYS_close_range, static_cast<unsigned>(src.size()), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long f = static_cast<long>(src.size()); f < 65536; f++) ::syscall(SYS_fcntl, f, F_SETFD, FD_CLOEXEC);
  }
  if (setctty && ::syscall(SYS_ioctl, ctty, TIOCSCTTY, 0L) != 0) {
    err = errno;
    goto fail;
  }
  if (dir && ::syscall(SYS_chdir, dir) != 0) {
    err = errno;
    goto fail;
  }
  ::syscall(SYS_execve, path, argv, envp);
  err = errno;
fail:
  ::syscall(SYS_write, errfd, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

}  // namespace

errs::Error Cmd::Start() {
  if (pid_ > 0) return errs::New("exec: already started");
  if (Args.empty()) Args.push_back(Path);
  auto full = LookPath(Path);
  if (!full.ok()) return full.error();
  std::string path = *full;

  std::vector<std::string> envs;
  if (Env) {
    envs = *Env;
  } else {
    for (char** e = environ; e && *e; e++) envs.emplace_back(*e);
  }
  CStrings argv(Args), envp(envs);

  // The descriptor plan: child descriptor i comes from src[i].
  Fd devnull;
  auto nullFd = [&]() -> int {
    if (!devnull) devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    return devnull.get();
  };
  std::vector<int> src = {Stdin >= 0 ? Stdin : nullFd(), Stdout >= 0 ? Stdout : nullFd(),
                          Stderr >= 0 ? Stderr : nullFd()};
  for (int f : ExtraFiles) src.push_back(f);
  for (int f : src)
    if (f < 0) return errs::New("exec: cannot open /dev/null");
  // Move every source above the target range, so placing one never clobbers another.
  std::vector<Fd> lifted;
  int n = static_cast<int>(src.size());
  for (int& f : src) {
    if (f < n) {
      int g = ::fcntl(f, F_DUPFD_CLOEXEC, n);
      if (g < 0) return errs::SysError("exec: dup", errno);
      lifted.emplace_back(g);
      f = g;
    }
  }
  if (Setctty && (Ctty < 0 || Ctty >= n)) return errs::New("exec: Setctty set but Ctty not valid in child");

  auto st = std::make_shared<State>();
  pid_t pid = 0;
  {
    auto ep = Pipe();
    if (!ep.ok()) return ep.error();
    // The child reports a failed exec here after it has placed descriptors 0..n-1: a write end
    // among those numbers would be replaced before the report.
    if (ep->second.get() < n) {
      int g = ::fcntl(ep->second.get(), F_DUPFD_CLOEXEC, n);
      if (g < 0) return errs::SysError("exec: dup", errno);
      ep->second.reset(g);
    }
    const char* dir = Dir.empty() ? nullptr : Dir.c_str();
    // Block every signal around fork, so no handler of ours runs in the child before it has
    // reset the dispositions.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0)
      childAfterFork(src, Setsid, Setctty, Ctty, Pdeathsig, parent, dir, path.c_str(), argv.get(), envp.get(),
                     ep->second.get());
    int fe = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return errs::SysError("fork", fe);
    ep->second.reset();
    int childErr = 0;
    ssize_t r;
    do {
      r = ::read(ep->first.get(), &childErr, sizeof childErr);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return errs::SysError("fork/exec " + path, childErr);
    }
  }
  pid_ = pid;
  st->pid = pid;
  st_ = st;
  close_after_start_.clear();

  // The reaper: notes the end without reaping, then reaps under the lock, so that a Signal()
  // can never reach a recycled process id.
  std::thread([st] {
    siginfo_t si;
    for (;;) {
      memset(&si, 0, sizeof si);
      if (::waitid(P_PID, static_cast<id_t>(st->pid), &si, WEXITED | WNOWAIT) == 0) break;
      if (errno != EINTR) break;
    }
    std::lock_guard<std::mutex> lk(st->m);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(st->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == st->pid) {
      if (WIFEXITED(status)) {
        st->status.exited = true;
        st->status.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        st->status.signal = WTERMSIG(status);
      }
    }
    st->reaped = true;
    st->cv.notify_all();
  }).detach();
  return {};
}

errs::Result<ExitStatus> Cmd::Wait(const ctx::Context& c) {
  if (!st_) return errs::New("exec: not started");
  std::unique_lock<std::mutex> lk(st_->m);
  auto st = st_;
  if (errs::Error e = c.wait(lk, st->cv, [&] { return st->reaped; })) return e;
  return st->status;
}

std::optional<ExitStatus> Cmd::Status() const {
  if (!st_) return std::nullopt;
  std::lock_guard<std::mutex> lk(st_->m);
  if (!st_->reaped) return std::nullopt;
  return st_->status;
}

errs::Error Cmd::signal_state(State& st, int sig) {
  std::lock_guard<std::mutex> lk(st.m);
  if (st.reaped) return errs::New("os: process already finished");
  if (::kill(st.pid, sig) != 0) return errs::SysError("kill", errno);
  return {};
}

errs::Error Cmd::Signal(int sig) {
  if (!st_) return errs::New("exec: not started");
  return signal_state(*st_, sig);
}

errs::Error Cmd::Kill() { return Signal(SIGKILL); }

std::pair<std::string, errs::Error> Cmd::CombinedOutput(const ctx::Context& c) {
  auto p = Pipe();
  if (!p.ok()) return {"", p.error()};
  Stdout = p->second.get();
  Stderr = p->second.get();
  if (errs::Error e = Start()) return {"", e};
  p->second.reset();
  // The callback may still run on the cancelling thread after we have returned: it holds the
  // process state, not this Cmd.
  auto reg = c.on_done([st = st_] { signal_state(*st, SIGKILL); });
  auto out = ReadAll(p->first.get());
  auto st = Wait();
  if (c.err()) return {out.value_or(""), c.err()};
  if (!out.ok()) return {"", out.error()};
  if (!st.ok()) return {*out, st.error()};
  if (!st->Success()) return {*out, errs::New(st->String())};
  return {*out, {}};
}

}  // namespace proc
