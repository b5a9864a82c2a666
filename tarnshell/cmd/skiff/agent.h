// The shell agent in server mode: greets with "init", then reads packets on standard input and
// answers on standard output, running each command in its own bash (in a pseudo-terminal when
// asked) with the given shell state restored, and returning the state bash ends with.
//
// The dispatch thread only decides and hands over: starting a command, streaming a file,
// completing a word and capturing a state run on tasks the agent owns, so a slow start or a
// stuck file never holds up the packets behind it. Every task is joined before Run returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/proc/proc.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnshell/cmd/skiff/groupguard.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnshell/pkg/packet/sender.h"

namespace skiff {

inline constexpr std::string_view SkiffVersion = "v0.3.0";
// Completion candidates sent at most; more set "hasmore".
inline constexpr size_t MaxCompGenValues = 100;
// Bytes per "filedata" packet of a streamed file.
inline constexpr size_t StreamFileChunkSize = 65536;
// Most bytes of a command's output sent in one "data" packet: after a read the agent takes what
// else is ready at once, up to this much, so a fast command costs few packets while interactive
// output still goes out as soon as it is read.
inline constexpr size_t CmdOutputPacketSize = 65536;
// Input accepted for a command but not yet taken by it. Input past this is refused with an error
// "dataack", so a command that never reads cannot make the agent hold unbounded memory.
inline constexpr size_t MaxPendingInput = 8u << 20;
// How long the initial state capture (the user's login shell start-up) may take; the server gives
// a whole connect 15 seconds, so a slower start-up falls back to a plain bash.
inline constexpr int InitCaptureTimeoutSec = 6;

// "<uname -s>|<uname -m>" of this host.
std::string UNameStr();

// The "init" packet of "--single --version": the version only.
std::shared_ptr<packet::InitPacketType> MakeVersionInitPacket();

class RunningCmd;

// One "writefile" in progress.
struct PendingWrite {
  std::string path, tmpPath;  // tmpPath: written beside the target, renamed over it at the end
  proc::Fd fd;
  std::string err;  // the first failure; the write ends with it
  // Gives up the write: a temp file goes, the target stays as it was.
  void abandon();
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Reads packets from inFd and writes packet lines to outFd. Made with std::make_shared: the
  // agent's tasks hold it while they run. The guard is told of every command's process group.
  Agent(int inFd, int outFd, GroupGuard guard = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Greets, serves until the input ends, ends the running commands and joins every task. Gives
  // the exit code.
  int Run();

 private:
  friend class RunningCmd;
  void dispatch(const packet::PacketPtr& pk);
  void handleRun(const std::shared_ptr<packet::RunPacketType>& pk);
  void handleData(const std::shared_ptr<packet::DataPacketType>& pk);
  void handleSpecialInput(const std::shared_ptr<packet::SpecialInputPacketType>& pk);
  void handleReInit(const std::shared_ptr<packet::ReInitPacketType>& pk);
  void handleCompGen(const std::shared_ptr<packet::CompGenPacketType>& pk);
  void compGen(const packet::CompGenPacketType& pk);
  void handleStreamFile(const std::shared_ptr<packet::StreamFilePacketType>& pk);
  void handleWriteFile(const std::shared_ptr<packet::WriteFilePacketType>& pk);
  void handleFileData(const std::shared_ptr<packet::FileDataPacketType>& pk);
  // A packet line the packet library could not decode (it arrives as a "raw" packet).
  void handleUndecodable(const std::string& line);
  // Ends the file write of reqId with "writefiledone" carrying err (empty: success); a temp file
  // that was not renamed over the target goes, so a partial file never takes the target's place.
  void endWrite(const std::string& reqId, std::string err);
  void abandonWrites();
  // Sends the bytes of fd from start up to end (exclusive; -1: to the end of the file).
  void streamFile(const std::string& reqId, proc::Fd fd, int64_t start, int64_t end);
  void sendErrorResp(const std::string& reqId, const std::string& err);
  // Queues a packet for the server, waiting for room; a packet after the output has closed has
  // nowhere to go and is dropped.
  void send(packet::PacketPtr pk);
  // As send, but gives up when c ends first; gives why the packet was not queued.
  errs::Error sendCtx(const ctx::Context& c, packet::PacketPtr pk);

  // The state of a fresh login shell of the user (falls back to a plain bash).
  errs::Result<packet::ShellState> captureInitState(const ctx::Context& c);
  std::shared_ptr<packet::InitPacketType> makeInitPacket(const ctx::Context& c, const std::string& respId);
  // A new name for private files in the agent's temp folder ("<folder>/<n>", the caller adds a
  // suffix). One folder serves the agent's life, made at first use: a folder per command would
  // cost a make and a removal on the file system for every command.
  errs::Result<std::string> newTempName() EXCLUDES(tempM_);
  // bash as found on PATH, looked up once (a lookup tries every PATH folder).
  std::string bashPath() EXCLUDES(tempM_);
  std::optional<packet::ShellState> initState() EXCLUDES(m_);
  void cmdFinished(const std::string& ck, const RunningCmd* rc) EXCLUDES(m_);
  void shutdown();

  int inFd_, outFd_;
  const GroupGuard guard_;
  std::string homeDir_, user_, hostName_;
  // The file-creation mask, read once while only one thread runs: reading it means setting it,
  // and a bash started meanwhile by another thread would inherit the stand-in.
  mode_t umask_ = 022;
  // Ends when the agent shuts down: streams, completions and captures stop on it.
  ctx::Context life_;
  ctx::CancelFunc endLife_;

  std::shared_ptr<packet::PacketSender> out_;

  tsa::Mutex m_;
  std::optional<packet::ShellState> initState_ GUARDED_BY(m_);
  std::map<std::string, std::shared_ptr<RunningCmd>> cmds_ GUARDED_BY(m_);

  tsa::Mutex tempM_;
  std::string tempDir_ GUARDED_BY(tempM_);  // empty until first used
  uint64_t tempSeq_ GUARDED_BY(tempM_) = 0;
  std::string bashPath_ GUARDED_BY(tempM_);  // empty until found

  // File writes in progress, by request id; only the dispatch thread uses them.
  std::map<std::string, std::unique_ptr<PendingWrite>> writes_;

  // Declared last: destroyed (joined) first, before anything its tasks use.
  ctx::TaskGroup tasks_;
};

}  // namespace skiff
