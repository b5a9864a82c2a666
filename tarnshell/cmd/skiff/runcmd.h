// One command running in its own bash, in a pseudo-terminal or on pipes.
//
// The dispatch thread makes it and registers it under its command key (so input that follows the
// "run" packet is kept); Run, on a task of the agent, starts bash, answers "cmdstart", moves
// output to "data" packets and input to bash, and ends with "cmddone" once bash has ended and
// everything it wrote has been sent.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/proc/proc.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnshell/pkg/packet/packet.h"

namespace skiff {

class Agent;

class RunningCmd {
 public:
  RunningCmd(std::shared_ptr<packet::RunPacketType> pk, std::optional<packet::ShellState> state);

  const base::CommandKey& ck() const { return pk_->CK; }
  bool usePty() const { return pk_->UsePty; }

  // Starts bash and serves the command until it has ended; runs on the command's own task, which
  // lives as long as bash does (bash's parent-death signal follows the thread that started it).
  void Run(Agent& a);

  // Keeps input for the command (standard input; eof closes it on pipes). Refused without taking
  // any of it when the command has ended or the bytes would pass MaxPendingInput.
  errs::Error QueueInput(std::string data, bool eof) EXCLUDES(m_);
  // Sends sig to the terminal's foreground group, else bash's group.
  errs::Error Signal(int sig) EXCLUDES(m_);
  // Hangs the command up because its line is gone: a hang-up to bash and the terminal's
  // foreground group, and the whole group killed when bash has not ended within HangupGrace; once
  // bash has ended, what is left of its group is killed too. One not started yet never starts.
  void HangUp() EXCLUDES(m_);
  void SetWinSize(int rows, int cols) EXCLUDES(m_);
  // Ends the command outright (the agent shuts down); one not started yet never starts.
  void Kill() EXCLUDES(m_);

 private:
  errs::Error start(Agent& a);
  void serve(Agent& a);
  void ioLoop(Agent& a);
  void drainTerminal(Agent& a);
  void finish(Agent& a);
  void cleanupFiles();
  void sendData(Agent& a, int fdNum, std::string_view data);
  // Reads what the descriptor has ready (it is non-blocking) and sends it in packets of up to
  // CmdOutputPacketSize; false at end of file. With keep, appends to it instead of sending.
  bool readReady(Agent& a, int fd, int fdNum, std::string* keep = nullptr);
  void writePending(int fd) EXCLUDES(m_);
  void wake();
  // Sends sig to bash's group and to the terminal's foreground group when that is another.
  void signalGroups_nolock(int sig) REQUIRES(m_);
  // Kills the whole group once a hang-up has had its grace; the time left until then otherwise
  // (-1: no hang-up is pending).
  int escalateHangup() EXCLUDES(m_);
  // bash has ended: what it left in its group is ended as well.
  void endLeftovers() EXCLUDES(m_);

  std::shared_ptr<packet::RunPacketType> pk_;
  std::optional<packet::ShellState> state_;
  std::string scriptFile_, stateFile_;
  std::chrono::steady_clock::time_point startTs_;
  // Set up by start() on the command's task before it marks the command started under m_;
  // other threads use them (Signal, SetWinSize, Kill) only once started_ is true.
  proc::Cmd cmd_;
  proc::Fd master_;     // the terminal's master side (pty mode)
  proc::Fd slaveHold_;  // our own opening of the slave: keeps the terminal up after bash ends
  proc::Fd inW_, outR_, errR_;  // pipes (no pty)
  proc::Fd wakeR_, wakeW_;
  proc::Fd pidFd_;  // readable once bash has ended
  std::string readBuf_;  // output read, before it is sent (only the command's task uses it)

  tsa::Mutex m_;
  bool started_ GUARDED_BY(m_) = false;  // bash runs (wakeW_ and master_ are set)
  bool exited_ GUARDED_BY(m_) = false;
  bool killed_ GUARDED_BY(m_) = false;
  // Set by HangUp: when the group is killed unless bash has ended by then.
  std::optional<std::chrono::steady_clock::time_point> hangupBy_ GUARDED_BY(m_);
  bool hangupKilled_ GUARDED_BY(m_) = false;
  int rows_ GUARDED_BY(m_) = 24;
  int cols_ GUARDED_BY(m_) = 80;
  std::string pendingIn_ GUARDED_BY(m_);  // input not yet written, from pendingOff_ on
  size_t pendingOff_ GUARDED_BY(m_) = 0;
  bool closeIn_ GUARDED_BY(m_) = false;
  proc::ExitStatus status_ GUARDED_BY(m_);
};

}  // namespace skiff
