#include "platform/proc/proc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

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


// The status waitid reported for an ended child.
ExitStatus exitStatusOf(const siginfo_t& si) {
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.exited = true;
    st.code = si.si_status;
  } else {
    st.signal = si.si_status;
  }
  return st;
}

}  // namespace

// ---------------------------------------------------------------- descriptors

errs::Result<std::pair<Fd, Fd>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errs::SysError("pipe", errno);
  return std::make_pair(Fd(p[0]), Fd(p[1]));
}

int File::fd() const {
  tsa::Lock lk(m_);
  return closed_ ? -1 : fd_.get();
}

File::~File() = default;

errs::Error File::Close() {
  tsa::Lock lk(m_);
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

namespace {
// One read(2), retried on EINTR; 0 at end of file. A pseudo-terminal master reads EIO once the
// other side is gone: that is its end of file.
errs::Result<size_t> readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EIO) return static_cast<size_t>(0);
    return errs::SysError("read", errno);
  }
}
}  // namespace

errs::Result<size_t> File::Read(char* buf, size_t n) {
  int f = fd();
  if (f < 0) return errs::New("read: file already closed");
  return readSome(f, buf, n);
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
    auto n = readSome(fd, buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

errs::Error Copy(int dst, int src) {
  char buf[65536];
  for (;;) {
    auto n = readSome(src, buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (errs::Error e = WriteAll(dst, std::string_view(buf, *n))) return e;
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

Fd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

std::optional<ExitStatus> PeekExit(int pidFd) {
  siginfo_t si;
  int r;
  do {
    std::memset(&si, 0, sizeof si);
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd), &si, WEXITED | WNOWAIT | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0 || si.si_pid == 0) return std::nullopt;
  return exitStatusOf(si);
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

// Everything the child needs, prepared before it exists: it shares our memory until it execs.
struct ChildPlan {
  const int* src;  // child descriptor i comes from src[i]
  size_t nsrc;
  bool setsid, setctty;
  int ctty;
  int pdeathsig;
  pid_t parent;
  const char* dir;
  const char* path;
  char** argv;
  char** envp;
  int errfd;  // where a forked child reports a failed start; -1 for a child sharing our memory
  // Where a child sharing our memory reports it: the kernel resumes the parent only once the child
  // has exec'd or exited, so the parent reads it then without another wait.
  volatile int err;
};

// The child, started with clone(CLONE_VM|CLONE_VFORK): it runs on a stack of its own in our
// memory while the starting thread is suspended, until it execs or exits. So only raw system
// calls: no C library locks, no sanitizer bookkeeping (its shadow state belongs to the parent),
// nothing another thread of ours could hold. (posix_spawn would do for most children, but it
// leaves the C library's internal signals ignored and cannot take a controlling terminal.)
__attribute__((no_sanitize("address", "thread", "undefined"))) int childMain(void* arg) {
  ChildPlan& c = *static_cast<ChildPlan*>(arg);
  // The kernel's sigaction record, all zero: handler SIG_DFL, no flags, empty mask. The child
  // has its own copy of the handler table (no CLONE_SIGHAND), so ours stays as it is.
  unsigned long ksa[4] = {0, 0, 0, 0};
  for (long s = 1; s <= 64; s++) ::syscall(SYS_rt_sigaction, s, ksa, nullptr, 8L);
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8L);
  int err = 0;
  if (c.pdeathsig != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<unsigned long>(c.pdeathsig), 0UL, 0UL, 0UL) != 0) {
      err = errno;
      goto fail;
    }
    // the parent may have gone before the request took hold
    if (::syscall(SYS_getppid) != c.parent) ::syscall(SYS_exit_group, 127);
  }
  if (c.setsid && ::syscall(SYS_setsid) < 0) {
    err = errno;
    goto fail;
  }
  // Every source descriptor lies above the targets (the parent made sure), so no dup here
  // overwrites a descriptor a later one still needs; the copy is made without close-on-exec.
  for (size_t i = 0; i < c.nsrc; i++) {
    if (::syscall(SYS_dup3, c.src[i], static_cast<long>(i), 0L) < 0) {
      err = errno;
      goto fail;
    }
  }
  // Descriptors we did not hand over (also ones inherited without close-on-exec) end at exec.
  if (::syscall(SYS_close_range, static_cast<unsigned>(c.nsrc), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long f = static_cast<long>(c.nsrc); f < 65536; f++) ::syscall(SYS_fcntl, f, F_SETFD, FD_CLOEXEC);
  }
  if (c.setctty && ::syscall(SYS_ioctl, c.ctty, TIOCSCTTY, 0L) != 0) {
    err = errno;
    goto fail;
  }
  if (c.dir && ::syscall(SYS_chdir, c.dir) != 0) {
    err = errno;
    goto fail;
  }
  ::syscall(SYS_execve, c.path, c.argv, c.envp);
  err = errno;
fail:
  if (c.errfd >= 0)
    ::syscall(SYS_write, c.errfd, &err, sizeof err);
  else
    c.err = err;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// The child's stack: its frames are small (raw system calls only).
constexpr size_t kChildStack = 64 * 1024;

// One thread reaps every child we start: it waits on their pidfds together, notes each end and
// wakes the waiters of that child. A process service, so a task that waits for a child while the
// process's tasks stop still sees it end.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper* r = new Reaper();  // lives for the process; its thread is joined
    return *r;
  }

  // Reaps the child of pidfd into st when it ends.
  errs::Error watch(fd::Fd pidfd, std::shared_ptr<Cmd::ReapState> st) {
    // Started first: a child nobody could reap is not taken on.
    if (errs::Error e = service_.Ensure()) return e;
    tsa::Lock lk(m_);
    if (!ep_ || !wake_) return errs::New("exec: cannot watch children");
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd.get();
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, pidfd.get(), &ev) != 0) return errs::SysError("epoll_ctl", errno);
    int key = pidfd.get();
    children_.emplace(key, Child{std::move(pidfd), std::move(st)});
    return {};
  }

 private:
  struct Child {
    fd::Fd pidfd;
    std::shared_ptr<Cmd::ReapState> st;
  };

  Reaper()
      : ep_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        service_("proc.Reaper", [this](const ctx::Context& stop) { loop(stop); }) {
    if (ep_ && wake_) {
      struct epoll_event ev = {};
      ev.events = EPOLLIN;
      ev.data.fd = wake_.get();
      ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    }
  }

  void loop(const ctx::Context& stop) {
    // The service's stop wakes the wait below.
    ctx::Registration onStop = stop.on_done([this] {
      uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    });
    struct epoll_event evs[32];
    while (!stop.done()) {
      int n = ::epoll_wait(ep_.get(), evs, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; i++) {
        int f = evs[i].data.fd;
        if (f == wake_.get()) {
          uint64_t v;
          (void)!::read(wake_.get(), &v, sizeof v);
          continue;
        }
        reap(f);
      }
    }
    // Children still running stay watched: a later start of the service reaps them.
  }

  void reap(int pidfd) {
    Child c;
    {
      tsa::Lock lk(m_);
      auto it = children_.find(pidfd);
      if (it == children_.end()) return;
      ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, pidfd, nullptr);
      c = std::move(it->second);
      children_.erase(it);
    }
    // Reaped under the child's lock, so that a Signal() can never reach a recycled process id.
    tsa::Lock lk(c.st->m);
    siginfo_t si;
    int r;
    do {
      std::memset(&si, 0, sizeof si);
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, WEXITED);
    } while (r < 0 && errno == EINTR);
    if (r == 0) c.st->status = exitStatusOf(si);
    c.st->reaped = true;
    c.st->cv.notify_all();
  }

  tsa::Mutex m_;
  fd::Fd ep_;    // made in the constructor, then only used
  fd::Fd wake_;  // made in the constructor, then only used
  std::map<int, Child> children_ GUARDED_BY(m_);  // by pidfd
  ctx::ProcessService service_;    // declared last: its thread uses the members above
};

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
  fd::Fd devnull;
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
  std::vector<fd::Fd> lifted;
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

#if defined(__SANITIZE_THREAD__)
  // A forked child has memory of its own: it reports a failed start through a pipe.
  auto ep = Pipe();
  if (!ep.ok()) return ep.error();
  // The child reports a failed exec here after it has placed descriptors 0..n-1: a write end
  // among those numbers would be replaced before the report.
  if (ep->second.get() < n) {
    int g = ::fcntl(ep->second.get(), F_DUPFD_CLOEXEC, n);
    if (g < 0) return errs::SysError("exec: dup", errno);
    ep->second.reset(g);
  }
  int errWrite = ep->second.get();
#else
  int errWrite = -1;
#endif
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errs::SysError("exec: child stack", errno);
  auto unmap = fd::Defer([stack] { ::munmap(stack, kChildStack); });
  ChildPlan plan{src.data(),  src.size(),      Setsid,      Setctty, Ctty, Pdeathsig, ::getpid(),
                 Dir.empty() ? nullptr : Dir.c_str(), path.c_str(), argv.get(), envp.get(), errWrite, 0};
  // Block every signal around the start, so no handler of ours runs in the child before it has
  // reset the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfdNum = -1;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes every clone for a fork and keeps its books in the child, which here
  // would be our own memory: under it, a plain fork (slower, the same child).
  pid_t pid = ::fork();
  if (pid == 0) childMain(&plan);
  int ce = errno;
  if (pid > 0) {
    pidfdNum = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfdNum < 0) ce = errno;
  }
#else
  // The kernel suspends this thread until the child has exec'd or exited; the pidfd comes with
  // the child, so no other reaping of ours can ever confuse it with another process.
  pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kChildStack,
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfdNum);
  int ce = errno;
#endif
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return errs::SysError("fork", ce);
  fd::Fd pidfd(pidfdNum);
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return errs::SysError("pidfd_open", ce);
  }
  int childErr = 0;
#if defined(__SANITIZE_THREAD__)
  ep->second.reset();
  ssize_t r;
  do {
    r = ::read(ep->first.get(), &childErr, sizeof childErr);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) childErr = 0;
#else
  // No pipe to wait on: a second sleep here costs a whole scheduling slice on a busy machine.
  childErr = plan.err;
#endif
  if (childErr != 0) {
    siginfo_t si;
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &si, WEXITED) < 0 &&
           errno == EINTR) {
    }
    return errs::SysError("fork/exec " + path, childErr);
  }

  auto st = std::make_shared<ReapState>();
  st->pid = pid;
  if (errs::Error e = Reaper::get().watch(std::move(pidfd), st)) {
    // Without a reaper nobody could wait for it: end it here rather than leak it.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return e;
  }
  pid_ = pid;
  st_ = st;
  close_after_start_.clear();
  return {};
}

errs::Result<ExitStatus> Cmd::Wait(const ctx::Context& c) {
  if (!st_) return errs::New("exec: not started");
  auto st = st_;
  tsa::UniqueLock lk(st->m);
  if (errs::Error e = c.wait(lk, st->cv, [&] {
        st->m.AssertHeld();
        return st->reaped;
      }))
    return e;
  return st->status;
}

std::optional<ExitStatus> Cmd::Status() const {
  if (!st_) return std::nullopt;
  tsa::Lock lk(st_->m);
  if (!st_->reaped) return std::nullopt;
  return st_->status;
}

errs::Error Cmd::signal_state(ReapState& st, int sig) {
  tsa::Lock lk(st.m);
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
  auto reg = c.on_done([st = st_] { (void)signal_state(*st, SIGKILL); });  // best effort: it may have ended
  auto out = ReadAll(p->first.get());
  auto st = Wait();
  if (c.err()) return {out.value_or(""), c.err()};
  if (!out.ok()) return {"", out.error()};
  if (!st.ok()) return {*out, st.error()};
  if (!st->Success()) return {*out, errs::New(st->String())};
  return {*out, {}};
}

}  // namespace proc
