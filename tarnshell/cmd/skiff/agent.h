// The shell agent in server mode: greets with "init", then reads packets on standard input and
// answers on standard output, running each command in its own bash (in a pseudo-terminal when
// asked) with the given shell state restored, and returning the state bash ends with.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/errs/errs.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnshell/pkg/packet/sender.h"

namespace skiff {

inline constexpr std::string_view SkiffVersion = "v0.3.0";
// Completion candidates sent at most; more set "hasmore".
inline constexpr size_t MaxCompGenValues = 100;
// Bytes per "filedata" packet of a streamed file.
inline constexpr size_t StreamFileChunkSize = 65536;
// Bytes read from a command's terminal or pipes at a time (one "data" packet at most).
inline constexpr size_t CmdReadSize = 32768;
// How long the initial state capture (the user's login shell start-up) may take; the server gives
// a whole connect 15 seconds, so a slower start-up falls back to a plain bash.
inline constexpr int InitCaptureTimeoutSec = 6;

// "<uname -s>|<uname -m>" of this host.
std::string UNameStr();

// The "init" packet of "--single --version": the version only.
std::shared_ptr<packet::InitPacketType> MakeVersionInitPacket();

class RunningCmd;

class Agent {
 public:
  // Reads packets from inFd and writes packet lines to outFd.
  Agent(int inFd, int outFd);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Greets, serves until the input ends, ends the running commands. Gives the exit code.
  int Run();

 private:
  friend class RunningCmd;
  void dispatch(const packet::PacketPtr& pk);
  void handleRun(const std::shared_ptr<packet::RunPacketType>& pk);
  void handleData(const std::shared_ptr<packet::DataPacketType>& pk);
  void handleSpecialInput(const std::shared_ptr<packet::SpecialInputPacketType>& pk);
  void handleReInit(const std::shared_ptr<packet::ReInitPacketType>& pk);
  void handleCompGen(const std::shared_ptr<packet::CompGenPacketType>& pk);
  void handleStreamFile(const std::shared_ptr<packet::StreamFilePacketType>& pk);
  void handleWriteFile(const std::shared_ptr<packet::WriteFilePacketType>& pk);
  void handleFileData(const std::shared_ptr<packet::FileDataPacketType>& pk);
  void sendErrorResp(const std::string& reqId, const std::string& err);
  void send(packet::PacketPtr pk);

  // The state of a fresh login shell of the user (falls back to a plain bash).
  errs::Result<packet::ShellState> captureInitState();
  std::shared_ptr<packet::InitPacketType> makeInitPacket(const std::string& respId);
  errs::Result<std::string> newTempDir();
  void cmdFinished(const std::string& ck);
  void shutdown();

  int inFd_, outFd_;
  std::shared_ptr<packet::PacketSender> sender_;
  std::string homeDir_, user_, hostName_;
  // The file-creation mask, read once while only one thread runs: reading it means setting it,
  // and a bash started meanwhile by another thread would inherit the stand-in.
  mode_t umask_ = 022;

  std::mutex m_;
  std::condition_variable cv_;
  std::optional<packet::ShellState> initState_;
  std::map<std::string, std::shared_ptr<RunningCmd>> cmds_;
  int tasks_ = 0;  // background tasks (completion, streamed files) still running

  struct PendingWrite {
    std::string path, tmpPath;
    int fd = -1;
    std::string err;
  };
  std::map<std::string, PendingWrite> writes_;  // by request id; only the reader thread uses it
};

}  // namespace skiff
