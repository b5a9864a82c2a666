// Ends the process groups of the agent's commands when the agent ends, however it ends.
//
// An agent that is killed outright runs no code of its own: its commands' bash gets only its
// parent-death hang-up, which bash may catch (to run its exit trap) and which a program it was
// just starting may lose, so they would run on with nobody to tell. The guard is a process of
// its own, forked while the agent still has a single thread, that reads the groups to watch from
// a pipe whose write end only the agent holds. When that pipe closes, the agent is gone: the
// guard hangs up the groups it still watches, waits a short grace, and kills what is left.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/errs/errs.h"
#include "platform/proc/proc.h"

namespace skiff {

// How long a command that is hung up (its agent gone, or its line purged) has to end by itself
// before its whole process group is killed.
inline constexpr std::chrono::milliseconds HangupGrace{2000};

class GroupGuard {
 public:
  // A guard that watches nothing (no process of its own).
  GroupGuard() = default;
  // Forks the guard process. Call it while the process has a single thread: the child goes on
  // with a copy of this process, and no lock may be held by a thread it does not have.
  static errs::Result<GroupGuard> Start();

  // Watch adds the process group pgid, Forget removes it. Safe from any thread; a guard that is
  // not running (or has gone) takes nothing, and the agent carries on without it.
  void Watch(pid_t pgid) const { tell(pgid); }
  void Forget(pid_t pgid) const { tell(-pgid); }

  pid_t pid() const { return pid_; }

 private:
  void tell(int32_t rec) const;

  proc::Fd w_;  // the pipe's write end; closing it (the agent's end) sets the guard to work
  pid_t pid_ = 0;
};

}  // namespace skiff
