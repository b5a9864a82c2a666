// Command ends the store refused (a full disk, say). The watchers have been told the end from
// memory; storing it is tried again, with a growing wait, by one task of the registry, until it
// is stored, there is nothing left to store, or the server stops (the next start then hangs the
// command up, as it does every command left running).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/errs/errs.h"
#include "tarnshell/pkg/base/base.h"

namespace remote {

// The wait before the first try again, doubled after each failed try up to the last.
inline constexpr std::chrono::milliseconds CmdEndRetryFirstWait{250};
inline constexpr std::chrono::milliseconds CmdEndRetryMaxWait{4000};

// What one try at storing a command's end came to: stored (neither set), refused (Err: try
// again), or moot (nothing left to store, Moot says why: the command is gone, or ended otherwise).
struct CmdEndTry {
  errs::Error Err;
  std::string Moot;
};
using CmdEndStoreFn = std::function<CmdEndTry()>;

// Takes the end of ck that the store refused. what names it in the log ("end", "hang-up"). An end
// already waiting for ck stays, and this one is dropped: the first end the agent reported is the
// one that counts. Never waits.
void StoreCmdEndLater(const base::CommandKey& ck, std::string what, CmdEndStoreFn store);

// Whether an end of ck waits to be stored.
bool CmdEndPending(const base::CommandKey& ck);

}  // namespace remote
