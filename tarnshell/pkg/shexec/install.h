// Installing the agent on a host: the script that receives the binary on its standard input and
// the conversation that detects the host's platform, sends the matching binary and checks the
// version the new agent reports.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/proc/proc.h"

namespace shexec {

// Gives a readable stream of the agent binary for (version, system, architecture).
using SkiffBinaryReaderFn =
    std::function<errs::Result<proc::FilePtr>(const std::string& version, const std::string& goos,
                                              const std::string& goarch)>;

// The install script.
std::string MakeInstallCommandStr();

// Runs the install conversation over cmd (prepared, not started, running the install script).
// binary, when given, is sent at once; with detect set the binary for the platform the host
// reports is taken from readerFn. msgFn receives the progress messages and the script's output
// lines. The process and its pipes are left running; they are closed once the process has ended.
errs::Error RunInstallFromCmd(const ctx::Context& c, std::shared_ptr<proc::Cmd> cmd, bool detect,
                              proc::FilePtr binary, const SkiffBinaryReaderFn& readerFn,
                              const std::function<void(const std::string&)>& msgFn);

// Starts a task that copies all of stream into input and then closes input.
void sendSkiffBinary(proc::FilePtr input, proc::FilePtr stream);

}  // namespace shexec
