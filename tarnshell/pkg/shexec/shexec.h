// Running the shell agent: the bash and ssh command lines that start it, the limits the agent
// library declares for a command's terminal, detection of a host's system and architecture, and
// sending a "run" packet with its input data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/proc/proc.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnshell/pkg/packet/sender.h"

namespace shexec {

// The agent version this server runs and expects; a running agent must match its major.minor.
inline constexpr std::string_view SkiffVersion = "v0.3.0";
// Replaced by the major.minor of SkiffVersion in the agent scripts.
inline constexpr std::string_view VersionMarker = "[%VERSION%]";

inline constexpr int64_t MinTermRows = 2;
inline constexpr int64_t MaxTermRows = 1024;
inline constexpr int64_t DefaultTermRows = 24;
inline constexpr int64_t MinTermCols = 10;
inline constexpr int64_t MaxTermCols = 1024;
inline constexpr int64_t DefaultTermCols = 80;
inline constexpr int64_t MinMaxPtySize = 16384;
inline constexpr int64_t MaxMaxPtySize = 104857600;
inline constexpr int64_t DefaultMaxPtySize = 1048576;
// Bytes of run data per "data" packet.
inline constexpr size_t RunDataChunkSize = 4096;

// The launch form of a remote's ssh settings.
struct SSHOpts {
  std::string SSHHost;      // empty: run on this machine
  std::string SSHOptsStr;   // further ssh options, as a line of shell words
  std::string SSHIdentity;  // identity (key) file
  std::string SSHUser;
  int64_t SSHPort = 0;      // 0: not given
  bool SSHErrorsToTty = false;
  bool BatchMode = false;
};

// The further ssh options as they go into the command line: split into words as bash reads them,
// each word quoted for the shell. Anything but plain words (operators, redirections, variables,
// command or process substitutions) is refused, so a stored option text can never run a command
// of its own. A leading "~" or "~user" stays unquoted so bash still expands it.
errs::Result<std::string> QuoteSSHOptsStr(std::string_view optsStr);

// The prepared (not started) process that runs cmdStr: "ssh [options] <extra> host cmd" through
// bash -c, or without a host bash -c cmdStr in the user's home folder. Fails only when the extra
// ssh options are not plain words (QuoteSSHOptsStr).
errs::Result<std::shared_ptr<proc::Cmd>> MakeSSHExecCmd(const SSHOpts& opts, std::string_view cmdStr);
// The "bash -c" line MakeSSHExecCmd runs.
errs::Result<std::string> MakeSSHCommandLine(const SSHOpts& opts, std::string_view cmdStr);

// The system and architecture names of the agent binary for "<uname -s>|<uname -m>".
errs::Result<std::pair<std::string, std::string>> DetectGoArch(std::string_view uname);

// Queues the run packet, then its run data as "data" packets of at most 4096 bytes (end of file on
// each item's last one) and, when it has run data, one "dataend".
errs::Error SendRunPacketAndRunData(const ctx::Context& c, packet::PacketSender& sender,
                                    const std::shared_ptr<packet::RunPacketType>& runPk);

}  // namespace shexec
