// Remote connections: one connection object (SkiffProc) per stored remote, held in the process's
// registry (GlobalStore). A connection owns its agent process, its console, its shell state and
// the tables of the commands running on it; it runs commands through the agent and applies what
// the agent sends back (output into the output files, command ends, returned shell state).
//
// Locks, outermost first: the registry's Lock, then one connection's Lock, then the store's
// transaction lock, then the update bus. Code holding a connection's lock never takes the
// registry's; methods ending in _nolock expect the connection's lock held (REQUIRES below, which
// clang's thread-safety analysis checks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/fd/fd.h"
#include "platform/fields/fields.h"
#include "tarnshell/pkg/base/base.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnshell/pkg/packet/parser.h"
#include "platform/proc/proc.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnshell/pkg/shexec/clientproc.h"
#include "tarnshell/pkg/shexec/shexec.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"

namespace remote {

using base::CommandKey;

// Bytes of each connection console.
inline constexpr size_t CircBufSize = 65536;
// The output kept of every command (its terminal options and its output file).
inline constexpr int64_t DefaultMaxPtySize = 1048576;

inline constexpr const char* StatusDisconnected = "disconnected";
inline constexpr const char* StatusConnecting = "connecting";
inline constexpr const char* StatusConnected = "connected";
inline constexpr const char* StatusError = "error";

// The marker variables put into every state a command runs in and taken out of what it returns.
inline constexpr const char* PindleVarName = "PINDLE";
inline constexpr const char* PindleVersionVarName = "PINDLE_VERSION";
inline constexpr const char* PindleVersion = "v0.5.1";

// The agent version this server runs and installs.
inline constexpr std::string_view SkiffVersion = shexec::SkiffVersion;
// The connect deadline, and the extension granted by console input.
inline constexpr std::chrono::seconds RemoteConnectTimeout{15};
// The size of a connection's controlling pseudo-terminal.
inline constexpr int RemoteTermRows = 8;
inline constexpr int RemoteTermCols = 80;
// Bytes per read from a controlling pseudo-terminal.
inline constexpr size_t PtyReadBufSize = 100;
// The password watcher polls the console this often, and types the password after this many
// consecutive polls that saw a password request.
inline constexpr std::chrono::milliseconds PasswordPollInterval{100};
inline constexpr int PasswordPollCount = 10;
// Automatic connect attempts per connection object.
inline constexpr int MaxAutoConnectTries = 6;
// How long ending a started command that its creator cannot keep waits for the agent to report
// the command's end (and, when the creator gave up waiting for the start, for the start).
inline constexpr std::chrono::seconds UnkeptCmdEndWait{10};

// A fixed-size byte ring that keeps the newest bytes and counts every byte ever written.
class CircBuf {
 public:
  explicit CircBuf(size_t size);
  void Write(std::string_view data);
  // Every byte ever written, including those no longer held.
  int64_t TotalWritten() const { return total_; }
  // The held bytes, oldest first.
  std::string Bytes() const;
  size_t Size() const { return len_; }
  // The newest byte; only meaningful when Size() > 0.
  char LastByte() const;

 private:
  std::vector<char> buf_;
  size_t start_ = 0;  // index of the oldest held byte
  size_t len_ = 0;
  int64_t total_ = 0;
};

// The runtime view of one connection that the front end receives in a model update's remotes.
struct RemoteRuntimeState : fields::Record<RemoteRuntimeState> {
  std::string RemoteType;
  std::string RemoteId;
  std::string RemoteAlias;
  std::string RemoteCanonicalName;
  std::map<std::string, std::string> RemoteVars;
  std::optional<std::map<std::string, std::string>> DefaultFeState;
  std::string Status;
  int64_t ConnectTimeout = 0;
  std::string ErrorStr;
  std::string InstallStatus;
  std::string InstallErrorStr;
  bool NeedsSkiffUpgrade = false;
  bool NoInitPk = false;
  std::string AuthType;
  std::string ConnectMode;
  bool AutoInstall = false;
  bool Archived = false;
  int64_t RemoteIdx = 0;
  std::string UName;
  std::string SkiffVersion;
  bool WaitingForPassword = false;
  bool Local = false;
  std::shared_ptr<sstore::RemoteOptsType> RemoteOpts;
  bool CanComplete = false;

  bool IsConnected() const;
  // The alias, else the canonical name.
  std::string GetBaseDisplayName() const;
  // The base name with the pointer's instance name and owner, when given.
  std::string GetDisplayName(const sstore::RemotePtrType* rptr = nullptr) const;
  // "~" and "~/..." against the remote's home folder; any other path unchanged.
  errs::Result<std::string> ExpandHomeDir(std::string_view path) const;

  static constexpr auto Fields() {
    using R = RemoteRuntimeState;
    using fields::Field;
    using fields::kOpt;
    return std::make_tuple(
        Field("remotetype", &R::RemoteType), Field("remoteid", &R::RemoteId),
        Field("remotealias", &R::RemoteAlias, kOpt), Field("remotecanonicalname", &R::RemoteCanonicalName),
        Field("remotevars", &R::RemoteVars), Field("defaultfestate", &R::DefaultFeState),
        Field("status", &R::Status), Field("connecttimeout", &R::ConnectTimeout, kOpt),
        Field("errorstr", &R::ErrorStr, kOpt), Field("installstatus", &R::InstallStatus),
        Field("installerrorstr", &R::InstallErrorStr, kOpt),
        Field("needsskiffupgrade", &R::NeedsSkiffUpgrade, kOpt), Field("noinitpk", &R::NoInitPk, kOpt),
        Field("authtype", &R::AuthType, kOpt), Field("connectmode", &R::ConnectMode),
        Field("autoinstall", &R::AutoInstall), Field("archived", &R::Archived, kOpt),
        Field("remoteidx", &R::RemoteIdx), Field("uname", &R::UName), Field("skiffversion", &R::SkiffVersion),
        Field("waitingforpassword", &R::WaitingForPassword, kOpt), Field("local", &R::Local, kOpt),
        Field("remoteopts", &R::RemoteOpts, kOpt), Field("cancomplete", &R::CanComplete, kOpt));
  }
};

// A command this connection started: the generation of the agent it runs on, whether the packet
// loop has seen its end ("cmddone" or "cmdfinal"), and whether its creator gave it up (its
// updates then change nothing, and its end only lets it go).
struct OwnCmd {
  uint64_t Gen = 0;
  bool EndSeen = false;
  bool Unkept = false;
};

// One command started on a connection and not yet finished.
struct RunCmdType {
  std::string SessionId;
  std::string ScreenId;
  sstore::RemotePtrType RemotePtr;
  std::shared_ptr<packet::RunPacketType> RunPacket;
};

// The key of the pending state-returning commands: one per screen and remote pointer.
struct pendingStateKey {
  std::string ScreenId;
  sstore::RemotePtrType RemotePtr;

  bool operator<(const pendingStateKey& o) const {
    return std::tie(ScreenId, RemotePtr.OwnerId, RemotePtr.RemoteId, RemotePtr.Name) <
           std::tie(o.ScreenId, o.RemotePtr.OwnerId, o.RemotePtr.RemoteId, o.RemotePtr.Name);
  }
};

// What RunCommand gives: the new command record, the release function that lets the agent's held
// updates for the command run, and the end function for a command the caller cannot keep. The
// caller calls exactly one of them, once: Release after storing the command, End when its own
// later steps fail, so that a command answered with an error does not run on without a line.
// End kills the command through the agent, waits (at most UnkeptCmdEndWait) for its end, lets its
// held and later updates pass unapplied, removes its output file, and gives an error when the end
// could not be seen.
struct RunCommandResult {
  std::shared_ptr<sstore::CmdType> Cmd;
  std::function<void()> Release;
  std::function<errs::Error()> End;
};

// An update of the agent for one command, run in order by the command update queue.
using CmdUpdateFn = std::function<void()>;

// A controlling terminal given to a command: the master side (also the connection's
// ControllingPty) and the server's copy of the slave side, which the command holds as its last
// extra file; the caller closes the slave once the command has started (or failed to).
struct ControllingTty {
  proc::FilePtr Master;
  proc::FilePtr Slave;
};

class SkiffProc;
using SkiffProcPtr = std::shared_ptr<SkiffProc>;

// The registry of connections.
struct Store {
  tsa::Mutex Lock;
  // One entry per stored remote, archived ones included; entries are added and replaced, never
  // removed.
  std::map<std::string, SkiffProcPtr> Map GUARDED_BY(Lock);
  // The command update queue: a present key holds every update of its command.
  std::map<CommandKey, std::deque<CmdUpdateFn>> CmdWaitMap GUARDED_BY(Lock);
  // Owns every task this package starts (packet loops, update-queue drains, notifications).
  ctx::TaskGroup Tasks;
};

// The process's one registry.
Store& GlobalStore();

class SkiffProc : public std::enable_shared_from_this<SkiffProc> {
 public:
  explicit SkiffProc(const sstore::RemoteType& remote);
  SkiffProc(const SkiffProc&) = delete;
  SkiffProc& operator=(const SkiffProc&) = delete;

  // ---- locked accessors ----
  std::string GetStatus() EXCLUDES(Lock);
  std::string GetInstallStatus() EXCLUDES(Lock);
  // The id this connection was made for; it never changes, so no lock is taken.
  const std::string& GetRemoteId() const { return RemoteId; }
  bool IsLocal() EXCLUDES(Lock);
  bool IsSudo() EXCLUDES(Lock);
  bool IsConnected() EXCLUDES(Lock);
  // Whether a launch is between its checks and its outcome (it may not say "connecting" yet).
  bool IsLaunchRunning() EXCLUDES(Lock);
  int GetNumRunningCommands() EXCLUDES(Lock);
  std::shared_ptr<packet::ShellState> GetDefaultState() EXCLUDES(Lock);
  std::shared_ptr<sstore::ShellStatePtr> GetDefaultStatePtr() EXCLUDES(Lock);
  std::optional<sstore::FeStateType> GetDefaultFeState();
  std::shared_ptr<packet::ShellState> GetStateByHash(const std::string& hash) EXCLUDES(Lock);
  sstore::RemoteType GetRemoteCopy() EXCLUDES(Lock);
  std::string GetDisplayName();
  std::string GetRemoteName() EXCLUDES(Lock);
  // The agent serving this connection while its status is "connected", else null.
  std::shared_ptr<shexec::ClientProc> GetConnectedAgent() EXCLUDES(Lock);
  // The master side of the latest launch's (or install's) controlling terminal, if any.
  proc::FilePtr GetControllingPty() EXCLUDES(Lock);
  // The console's held bytes and the absolute position of the first of them.
  std::pair<int64_t, std::string> ReadConsole() EXCLUDES(Lock);
  // The remote record to archive, or why this connection cannot be archived now (connected,
  // connecting or launching, or the local remote).
  errs::Result<sstore::RemoteType> RemoteToArchive() EXCLUDES(Lock);

  // ---- console ----
  // Writes one console message (see writeToPtyBuffer_nolock).
  template <class... A>
  void WriteToPtyBuffer(std::string_view fmt, const A&... args) EXCLUDES(Lock) {
    tsa::Lock lk(Lock);
    writeToPtyBuffer_nolock(errs::sprintf(fmt, args...));
  }

  // ---- runtime view ----
  RemoteRuntimeState GetRemoteRuntimeState() EXCLUDES(Lock);
  // Publishes the runtime view on the update bus.
  void NotifyRemoteUpdate() EXCLUDES(Lock);
  // Queues NotifyRemoteUpdate for the registry's notifier task (for code that holds the lock);
  // never waits.
  void goNotifyRemoteUpdate();
  errs::Error UpdateRemote(const ctx::Context& c, const sstore::EditMap& editMap) EXCLUDES(Lock);

  // ---- running commands ----
  bool IsCmdRunning(const CommandKey& ck) EXCLUDES(Lock);
  errs::Error SendInput(const std::shared_ptr<packet::DataPacketType>& pk) EXCLUDES(Lock);
  errs::Error SendSpecialInput(const std::shared_ptr<packet::SpecialInputPacketType>& pk) EXCLUDES(Lock);
  errs::Error SendFileData(const std::shared_ptr<packet::FileDataPacketType>& pk) EXCLUDES(Lock);
  // The same, giving up with c's error (the piece not queued) when c ends before there is room.
  errs::Error SendFileData(const ctx::Context& c, const std::shared_ptr<packet::FileDataPacketType>& pk)
      EXCLUDES(Lock);
  std::pair<bool, std::optional<CommandKey>> testAndSetPendingStateCmd(const std::string& screenId,
                                                                       const sstore::RemotePtrType& rptr,
                                                                       const std::optional<CommandKey>& ck)
      EXCLUDES(Lock);
  void removePendingStateCmd(const std::string& screenId, const sstore::RemotePtrType& rptr, const CommandKey& ck)
      EXCLUDES(Lock);
  void AddRunningCmd(const RunCmdType& rc) EXCLUDES(Lock);
  std::optional<RunCmdType> GetRunningCmd(const CommandKey& ck) EXCLUDES(Lock);
  void RemoveRunningCmd(const CommandKey& ck) EXCLUDES(Lock);
  // Makes ck a command of this connection, on the agent of the current connect generation, and
  // gives that agent (null when there is none).
  std::shared_ptr<shexec::ClientProc> claimCmd(const CommandKey& ck) EXCLUDES(Lock);
  // Undoes claimCmd for a command that never started.
  void unclaimCmd(const CommandKey& ck) EXCLUDES(Lock);
  // Ends a command that was started but cannot be kept (see RunCommandResult::End).
  errs::Error endUnkeptCmd(const CommandKey& ck) EXCLUDES(Lock);
  errs::Result<packet::RpcResponseIter> PacketRpcIter(const ctx::Context& c,
                                                       const std::shared_ptr<packet::RpcPacketType>& pk);
  errs::Result<packet::RpcResponsePtr> PacketRpcRaw(const ctx::Context& c,
                                                    const std::shared_ptr<packet::RpcPacketType>& pk);
  errs::Result<std::shared_ptr<packet::ResponsePacketType>> PacketRpc(
      const ctx::Context& c, const std::shared_ptr<packet::RpcPacketType>& pk);

  // ---- packet processing ----
  // Makes proc (an agent that has greeted) this connection's agent: a new connect generation,
  // the greeting's state as the current state (also stored as a base), the agent's identity as
  // the remote's state variables, status "connected", and the packet loop on a task of the
  // registry. The exit waiter, the status machine and the console of a connect are the caller's.
  errs::Error SetConnectedAgent(const ctx::Context& c, std::shared_ptr<shexec::ClientProc> proc) EXCLUDES(Lock);
  // The packet loop of one agent: applies every packet that is not an answer to a request, until
  // the agent's streams end or stop ends (the server stopping, when nothing more is applied).
  void ProcessPackets(std::shared_ptr<shexec::ClientProc> proc, uint64_t gen, const ctx::Context& stop)
      EXCLUDES(Lock);
  errs::Result<std::shared_ptr<packet::InitPacketType>> ReInit(const ctx::Context& c) EXCLUDES(Lock);
  void updateRemoteStateVars(const ctx::Context& c, const std::string& remoteId,
                             const std::shared_ptr<packet::InitPacketType>& initPk) EXCLUDES(Lock);
  errs::Result<sstore::FeStateType> getFeStateFromDiff(const packet::ShellStateDiff& diff) EXCLUDES(Lock);

  // ---- connect primitives ----
  // Gives cmd (prepared, not started) a new pseudo-terminal of RemoteTermRows x RemoteTermCols as
  // its controlling terminal in a new session, and records the master side as ControllingPty.
  errs::Result<ControllingTty> addControllingTty(proc::Cmd& cmd) EXCLUDES(Lock);
  // Copies the terminal's output into the console until end of file or a read error.
  void RunPtyReadLoop(proc::FilePtr master) EXCLUDES(Lock);
  // Types password (once) into pty, the terminal of launch launchGen, when its console asks for it,
  // while that launch is still connecting.
  void WaitAndSendPassword(std::string password, uint64_t launchGen, proc::FilePtr pty) EXCLUDES(Lock);
  // Disconnects launch launchGen once its connect deadline has passed.
  void watchClientDeadlineTime(uint64_t launchGen) EXCLUDES(Lock);
  std::optional<std::chrono::steady_clock::time_point> getClientDeadline() EXCLUDES(Lock);
  // Moves the deadline of a connect in progress to now + RemoteConnectTimeout.
  void resetClientDeadline() EXCLUDES(Lock);
  // Ends the agent process of the last connect, or cancels a connect in progress.
  void Disconnect(bool force) EXCLUDES(Lock);

  // ---- connect sequence ----
  // Connects the remote; returns once the connect has succeeded or failed.
  void Launch(bool interactive) EXCLUDES(Lock);
  // Connects a remote a command needs, within the attempt limit.
  errs::Error TryAutoConnect() EXCLUDES(Lock);

  // ---- agent install ----
  // Runs one agent install to its end.
  void RunInstall() EXCLUDES(Lock);
  // Cancels the running install, if any.
  void CancelInstall() EXCLUDES(Lock);
  // Starts an install in a task when the remote allows it (after a failed connect).
  void tryAutoInstall() EXCLUDES(Lock);
  // Records a failed install.
  void setInstallErrorStatus(const errs::Error& err) EXCLUDES(Lock);

 private:
  // The seam of the tests (testpeer.h) that sets up states no public path reaches quickly.
  friend struct SkiffProcTestPeer;

  // ---- state; everything but RemoteId and CmdEndCv is guarded by Lock ----
  tsa::Mutex Lock;
  const std::string RemoteId;
  sstore::RemoteType Remote GUARDED_BY(Lock);
  std::string Status GUARDED_BY(Lock);
  // The agent of the last successful connect; kept after it ends.
  std::shared_ptr<shexec::ClientProc> ServerProc GUARDED_BY(Lock);
  std::string UName GUARDED_BY(Lock);
  errs::Error Err GUARDED_BY(Lock);
  bool ErrNoInitPk GUARDED_BY(Lock) = false;
  // The master side of the latest launch's (or install's) controlling pseudo-terminal.
  proc::FilePtr ControllingPty GUARDED_BY(Lock);
  CircBuf PtyBuffer GUARDED_BY(Lock){CircBufSize};
  ctx::CancelFunc MakeClientCancelFn GUARDED_BY(Lock);
  std::optional<std::chrono::steady_clock::time_point> MakeClientDeadline GUARDED_BY(Lock);
  std::map<std::string, std::shared_ptr<packet::ShellState>> StateMap GUARDED_BY(Lock);
  std::string CurrentState GUARDED_BY(Lock);
  int NumTryConnect GUARDED_BY(Lock) = 0;
  std::string InstallStatus GUARDED_BY(Lock);
  bool NeedsSkiffUpgrade GUARDED_BY(Lock) = false;
  ctx::CancelFunc InstallCancelFn GUARDED_BY(Lock);
  errs::Error InstallErr GUARDED_BY(Lock);
  // An install holds this from its checks to its end, so two installs never run at once.
  bool InstallRunning GUARDED_BY(Lock) = false;
  std::map<CommandKey, RunCmdType> RunningCmds GUARDED_BY(Lock);
  std::vector<RunCmdType> WaitingCmds GUARDED_BY(Lock);
  std::map<pendingStateKey, CommandKey> PendingStateCmds GUARDED_BY(Lock);
  // Counts connects: the agent of each connect, its packet loop and its commands carry the
  // generation they were started under, so the end of an older agent never touches a newer one.
  uint64_t ConnectGen GUARDED_BY(Lock) = 0;
  // The commands this connection started, from the hold of their updates until they leave, with
  // the generation of the agent they run on. Keyed packets of the agent for any other key are
  // dropped.
  std::map<CommandKey, OwnCmd> OwnCmds GUARDED_BY(Lock);
  // Signalled (with Lock held) when a command of OwnCmds is seen to end or leaves the table.
  std::condition_variable_any CmdEndCv;
  // Counts launches: the watchers of a connect (password, deadline) act only while the connect
  // they were started for is the latest one.
  uint64_t LaunchGen GUARDED_BY(Lock) = 0;
  // A launch holds this from its checks until it has recorded its outcome, so two launches of one
  // connection never run their connects at the same time.
  bool LaunchRunning GUARDED_BY(Lock) = false;

  // A text beginning "~" is appended raw without it; any other text becomes a line (CR LF line
  // ends) with a green prefix, or a red one when it begins "*", on a line of its own.
  void writeToPtyBuffer_nolock(std::string_view text) REQUIRES(Lock);
  // Appends raw bytes (terminal output) to the console and publishes them.
  void appendToPtyBuffer_nolock(std::string_view data) REQUIRES(Lock);
  // The console's last line asks for a password.
  bool isWaitingForPassword_nolock() REQUIRES(Lock);
  // The checks and the send shared by the input operations: connected, and, given runningKey,
  // that command running. Waiting for room in the send queue ends with c.
  errs::Error sendInputPacket(const ctx::Context& c, const packet::PacketPtr& pk, const CommandKey* runningKey)
      EXCLUDES(Lock);
  // Whether the agent of generation gen may act on ck; ends records that the packet is the
  // command's end.
  bool ownsCmd(const CommandKey& ck, uint64_t gen, bool ends) EXCLUDES(Lock);
  // Whether ck's creator gave it up (endUnkeptCmd).
  bool isUnkept(const CommandKey& ck) EXCLUDES(Lock);
  void handleDataPacket(const std::shared_ptr<packet::DataPacketType>& pk, struct OffsetTable& offsets,
                        const std::shared_ptr<packet::PacketSender>& sender);
  void handleCmdDonePacket(const std::shared_ptr<packet::CmdDonePacketType>& pk);
  void handleCmdFinalPacket(const std::shared_ptr<packet::CmdFinalPacketType>& pk);
  void handleCmdErrorPacket(const std::shared_ptr<packet::CmdErrorPacketType>& pk);
  void notifyHangups_nolock() REQUIRES(Lock);
  // Types the password into pty when it is still this connection's terminal and does not echo.
  void sendPassword_nolock(const std::string& password, const proc::FilePtr& pty) REQUIRES(Lock);
  // The exit waiter of the agent that launch launchGen connected.
  void waitForAgentExit(std::shared_ptr<shexec::ClientProc> proc, uint64_t launchGen) EXCLUDES(Lock);
  // The end of the agent of generation gen.
  void agentEnded(uint64_t gen) EXCLUDES(Lock);
};

// A new connection object for a stored remote; its console starts with its first line.
SkiffProcPtr MakeSkiff(const sstore::RemoteType& remote);

// ---- registry ----
// Registers p under its remote id, replacing an entry of that id.
void putSkiff(const SkiffProcPtr& p);
errs::Error ArchiveRemote(const ctx::Context& c, const std::string& remoteId);
int NumRemotes();
SkiffProcPtr GetRemoteByArg(std::string_view arg);
SkiffProcPtr GetRemoteById(std::string_view remoteId);
std::optional<sstore::RemoteType> GetRemoteCopyById(std::string_view remoteId);
std::map<std::string, SkiffProcPtr> GetRemoteMap();
// Disconnects every remote, waiting out a connect that is still starting (it cannot be cancelled
// until it says "connecting"), so that afterwards no agent runs and the connections' tasks end.
void DisconnectAll();
SkiffProcPtr GetLocalRemote();
std::optional<RemoteRuntimeState> ResolveRemoteRef(std::string_view ref);
// The console's held bytes and the absolute position of the first of them.
std::pair<int64_t, std::string> ReadRemotePty(const ctx::Context& c, std::string_view remoteId);
std::vector<RemoteRuntimeState> GetAllRemoteRuntimeState();

// ---- commands ----
errs::Result<RunCommandResult> RunCommand(const ctx::Context& c, const std::string& sessionId,
                                          const std::string& screenId, const sstore::RemotePtrType& remotePtr,
                                          const std::shared_ptr<packet::RunPacketType>& runPacket);

// The command update queue.
void startCmdWait(const CommandKey& ck);
bool pushCmdWaitIfRequired(const CommandKey& ck, CmdUpdateFn fn);
void runCmdUpdateFn(const CommandKey& ck, CmdUpdateFn fn);
void removeCmdWait(const CommandKey& ck);
void runCmdWaitFns(const CommandKey& ck);
CmdUpdateFn removeFirstCmdWaitFn(const CommandKey& ck);

// ---- shell state ----
std::shared_ptr<packet::ShellState> addVnVarsToState(const std::shared_ptr<packet::ShellState>& state);
std::shared_ptr<packet::ShellState> stripVnVarsFromState(const std::shared_ptr<packet::ShellState>& state);
std::shared_ptr<packet::ShellStateDiff> stripVnVarsFromStateDiff(const std::shared_ptr<packet::ShellStateDiff>& diff);
std::shared_ptr<packet::DataAckPacketType> makeDataAckPacket(const CommandKey& ck, int64_t fdNum, int64_t ackLen,
                                                             const errs::Error& err);
void sendScreenUpdates(const std::vector<std::shared_ptr<sstore::ScreenType>>& screens);

// The name of a received packet's record type, as messages show it ("*packet.FileDataPacketType";
// "<nil>" for none).
std::string PacketTypeName(const packet::PacketType* p);

// The password rule on console contents: the text after the last line feed asks for a password.
bool consoleWaitsForPassword(std::string_view contents);

// ---- agent command line ----
// The command that runs the agent of this machine from the application folder in server mode
// ("sudo " first for the sudo remote); the path is quoted for the shell.
errs::Result<std::string> MakeLocalSkiffCommandStr(bool isSudo);
// The script that runs the versioned agent on a host, or reports it missing with an "init"
// packet carrying "notfound" and the host's uname.
std::string MakeServerCommandStr();
// The launch form of a remote's ssh settings (host, options, identity, user, port); a record
// without ssh settings, or a local one, gives empty settings.
shexec::SSHOpts convertSSHOpts(const sstore::RemoteType& r);

// ---- registry start and additions ----
// Makes the registry and fills it from the stored remotes, launching the "startup" ones.
errs::Error LoadRemotes(const ctx::Context& c);
// Stores a new remote (or replaces the archived remote of the same canonical name) and registers
// its connection; launches it interactively when shouldStart is set.
errs::Error AddRemote(const ctx::Context& c, sstore::RemoteType r, bool shouldStart);

// ---- console input ----
// Writes the front end's keystrokes to the remote's controlling terminal.
errs::Error SendRemoteInput(const vnpacket::RemoteInputPacketType& pk);

}  // namespace remote
