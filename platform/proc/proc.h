// Child processes: piped standard streams, extra descriptors, a pseudo-terminal as controlling
// terminal in a new session, exit status or terminating signal, kill.
//
// Every descriptor made here is close-on-exec; a child gets exactly the descriptors its Cmd names
// (0, 1, 2 and 3+i for ExtraFiles[i]). Children start with default signal dispositions and an
// empty signal mask. Everything a child needs (argv, envp, descriptor plan) is prepared before the
// process is created; it starts sharing our memory (clone with CLONE_VM|CLONE_VFORK, no copy of
// the address space), and until exec only raw system calls run. One thread of the process reaps
// every child, waiting on their pidfds together.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/fd/fd.h"
#include "platform/tsa/thread_annotations.h"

namespace proc {

// Owned descriptors are fd::Fd; the name stays here for the code that spells it proc::Fd.
using Fd = fd::Fd;

// A pipe: first the read end, then the write end; both close-on-exec.
errs::Result<std::pair<Fd, Fd>> Pipe();

// A shared, closable descriptor: one side may close it (to end a reader) while another task
// still reads or writes by its number. Close puts /dev/null in the descriptor's place, so those
// tasks see end of file (and writes vanish) and the number cannot be handed to another file while
// they might still use it; the number itself is released when the File is destroyed. Close is
// idempotent; Read and WriteAll through the File fail after it.
class File {
 public:
  explicit File(fd::Fd fd) : fd_(std::move(fd)) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const EXCLUDES(m_);
  // Closes once; later calls give no error.
  errs::Error Close() EXCLUDES(m_);
  // One read(2), retried on EINTR. 0 at end of file.
  errs::Result<size_t> Read(char* buf, size_t n) EXCLUDES(m_);
  // Writes everything (retrying short writes and EINTR).
  errs::Error WriteAll(std::string_view data) EXCLUDES(m_);

 private:
  mutable tsa::Mutex m_;
  fd::Fd fd_ GUARDED_BY(m_);
  bool closed_ GUARDED_BY(m_) = false;
};
using FilePtr = std::shared_ptr<File>;

// Reads until end of file.
errs::Result<std::string> ReadAll(int fd);
// Writes all of data to fd.
errs::Error WriteAll(int fd, std::string_view data);
// Copies src to dst until src's end of file, a piece at a time (nothing is read whole).
errs::Error Copy(int dst, int src);

// A new pseudo-terminal pair (both sides close-on-exec, the slave opened without becoming
// anybody's controlling terminal).
struct Pty {
  Fd master;
  Fd slave;
  std::string slave_name;
};
errs::Result<Pty> OpenPty();
// Sets the terminal size of a pseudo-terminal (either side).
errs::Error SetWinSize(int fd, int rows, int cols);

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); code holds the status
  int code = -1;
  int signal = 0;  // the terminating signal when not exited
  // The exit code, or -1 when a signal ended the process.
  int ExitCode() const { return exited ? code : -1; }
  bool Success() const { return exited && code == 0; }
  // "exit status 1", "signal: killed".
  std::string String() const;
};

// A descriptor that becomes readable when process pid ends (pidfd_open); empty where the kernel
// has none.
Fd OpenPidFd(pid_t pid);
// How the process of pidFd ended, read without reaping it (the process's reaper does that): for
// a caller that must not wait for the reaper's thread to be scheduled. Empty while it runs, or
// when it has been reaped already.
std::optional<ExitStatus> PeekExit(int pidFd);

// The signal's number for a name such as "SIGINT", "INT" or "int", or for a decimal number;
// 0 when unknown.
int SignalByName(std::string_view name);

// The full path of a program: names with a "/" are returned as they are; others are searched in
// the PATH of this process.
errs::Result<std::string> LookPath(std::string_view name);

// A command to run, in the manner of a prepared (not yet started) process.
class Cmd {
 public:
  Cmd() = default;
  Cmd(std::string path, std::vector<std::string> args) : Path(std::move(path)), Args(std::move(args)) {}
  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  std::string Path;                               // the program; searched in PATH without "/"
  std::vector<std::string> Args;                  // argv, argv[0] included
  std::optional<std::vector<std::string>> Env;    // "NAME=value"; nullopt inherits ours
  std::string Dir;                                // working folder; empty keeps ours
  int Stdin = -1, Stdout = -1, Stderr = -1;       // our descriptors; -1 gives /dev/null
  std::vector<int> ExtraFiles;                    // become 3, 4, ... in the child
  bool Setsid = false;                            // start a new session
  bool Setctty = false;                           // Ctty becomes the controlling terminal
  int Ctty = 0;                                   // the child's descriptor number of that tty
  int Pdeathsig = 0;                              // sent to the child when the starting thread ends

  // Pipes whose child end becomes the stream; that end is closed here once the child started.
  // The caller owns the returned end.
  errs::Result<Fd> StdinPipe();
  errs::Result<Fd> StdoutPipe();
  errs::Result<Fd> StderrPipe();

  // Starts the process (once).
  errs::Error Start();
  bool Started() const { return pid_ > 0; }
  int Pid() const { return pid_; }

  // Waits for the process to end; any number of callers may wait. The context's error when it
  // ends first (the process keeps running).
  errs::Result<ExitStatus> Wait(const ctx::Context& c = ctx::Context());
  // The status once the process has ended and been reaped.
  std::optional<ExitStatus> Status() const;
  // Sends a signal; nothing once the process has been reaped.
  errs::Error Signal(int sig);
  errs::Error Kill();

  // Starts, collects standard output and standard error together, and waits; the context ends it
  // with SIGKILL. A non-zero exit is an error ("exit status N") returned with the output.
  std::pair<std::string, errs::Error> CombinedOutput(const ctx::Context& c);

  // A started child as the process's reaper and this Cmd share it.
  struct ReapState {
    tsa::Mutex m;
    std::condition_variable_any cv;
    int pid = 0;  // set before the state is shared, then only read
    bool reaped GUARDED_BY(m) = false;
    ExitStatus status GUARDED_BY(m);
  };

 private:
  errs::Result<Fd> make_pipe(int* slot, bool child_reads);
  static errs::Error signal_state(ReapState& st, int sig) EXCLUDES(st.m);

  int pid_ = 0;
  std::shared_ptr<ReapState> st_;
  std::vector<Fd> close_after_start_;
};

}  // namespace proc
