#include "tarnsrv/cmd/main-server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/fd/fd.h"
#include "platform/log/log.h"
#include "platform/proc/proc.h"
#include "tarnsrv/db/db.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/authkey/authkey.h"
#include "tarnsrv/pkg/cmdrunner/clientcmds.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/httpapi/api.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/sessions.h"
#include "tarnsrv/pkg/stopreq/stopreq.h"
#include "tarnsrv/pkg/tcloud/tcloud.h"
#include "tarnsrv/pkg/tcloud/webshare.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"
#include "tarnsrv/pkg/vnws/vnws.h"
#include "tarnsrv/pkg/wsshell/wsshell.h"

#ifndef TARN_BUILD_TIME
#define TARN_BUILD_TIME "-"
#endif

namespace mainserver {

using namespace std::chrono_literals;

const char* const TarnVersion = "v0.5.1";

constexpr auto InitialTelemetryWait = 30s;
constexpr auto TelemetryTick = 30min;
constexpr auto TelemetryInterval = 8h;
constexpr auto WebShareWriterStartDelay = 10s;
// The final telemetry send is bounded by its own limit; the rest of the shutdown only stops and
// joins, and gets this much beyond it before the watchdog ends the process.
constexpr auto ShutdownJoinLimit = 10s;
// How long the work that commands started gets to end before its last writes are cut off; within
// the join limit above.
constexpr auto CmdTaskStopLimit = 3s;

// ---- watchdog ----

tsa::Mutex ShutdownWatchdog::mu_;
ShutdownWatchdog* ShutdownWatchdog::current_ = nullptr;

ShutdownWatchdog::ShutdownWatchdog() {
  tsa::Lock lk(mu_);
  current_ = this;
}

ShutdownWatchdog::~ShutdownWatchdog() {
  {
    tsa::Lock lk(mu_);
    current_ = nullptr;
  }
  task_.Stop();
  task_.Join();
}

void ShutdownWatchdog::Arm(std::chrono::steady_clock::duration limit) {
  tsa::Lock lk(mu_);
  ShutdownWatchdog* w = current_;
  if (!w || w->armed_) return;
  errs::Error e = w->task_.Go("shutdown watchdog", [stop = w->task_.context(), limit] {
    if (stop.sleep(limit)) return;  // disarmed
    tlog::Printf("[error] shutdown did not finish in time, killing the process\n");
    ::kill(::getpid(), SIGKILL);
  });
  // One that cannot start is logged; the next Arm tries again.
  w->armed_ = !e;
}

namespace {

// ---- telemetry ----

// One telemetry send, bounded by the cloud client's limit; never throws.
void sendTelemetryWrapper(const ctx::Context& parent) {
  try {
    auto [c, cancel] = ctx::WithTimeout(parent, tcloud::TCloudDefaultTimeout);
    errs::Error err = tcloud::SendTelemetry(c, false);
    cancel();
    if (err) tlog::Printf("[error] sending telemetry: %v\n", err);
  } catch (const std::exception& e) {
    tlog::Printf("[error] in sendTelemetryWrapper: %v\n%s", e.what(), ctx::StackText());
  } catch (...) {
    tlog::Printf("[error] in sendTelemetryWrapper: %v\n%s", "unknown exception", ctx::StackText());
  }
}

// Sends at the first check and then whenever TelemetryInterval has passed since the last attempt
// began, whatever that attempt's outcome, so a failing service is not asked every tick.
void telemetryLoop(const ctx::Context& stop) {
  if (stop.sleep(InitialTelemetryWait)) return;
  std::optional<std::chrono::steady_clock::time_point> lastSend;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!lastSend || now - *lastSend >= TelemetryInterval) {
      lastSend = now;
      sendTelemetryWrapper(stop);
    }
    if (stop.sleep(TelemetryTick)) return;
  }
}

// ---- the descriptor watches ----

// Waits until fd is readable or the stop pipe is; false when stopped.
bool waitReadable(int fd, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read report it
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

// Reads standard input and drops it; the first failed read, end of file included, asks for the
// shutdown. The front end holds our standard input for as long as it wants the server.
void stdinReadWatch(int stopFd) {
  char buf[1024];
  for (;;) {
    if (!waitReadable(STDIN_FILENO, stopFd)) return;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
    std::string why = n == 0 ? std::string("EOF") : errs::SysError("read /dev/stdin", errno).message();
    stopreq::RequestShutdown(errs::sprintf("stdin closed/error (%v)", why));
    return;
  }
}

// SIGHUP reaches us through a pipe: the handler only writes one byte to it, and a task of the
// server reads it and asks for the shutdown.
std::atomic<int> hupWriteFd{-1};

extern "C" void onSighup(int) {
  int saved = errno;
  int fd = hupWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

// Owns the signal pipe. The handler stays installed to the end of the process (a later SIGHUP
// must not end the process with its default effect in the middle of the shutdown); once the pipe
// is gone it does nothing.
class SighupWatch {
 public:
  ~SighupWatch() { hupWriteFd.store(-1); }

  errs::Error Install() {
    auto p = proc::Pipe();
    if (!p.ok()) return p.error();
    r_ = std::move(p->first);
    w_ = std::move(p->second);
    // A full pipe drops the byte: one pending signal is all the watch needs.
    ::fcntl(w_.get(), F_SETFL, ::fcntl(w_.get(), F_GETFL) | O_NONBLOCK);
    hupWriteFd.store(w_.get());
    struct sigaction sa {};
    sa.sa_handler = onSighup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGHUP, &sa, nullptr) != 0) return errs::SysError("sigaction SIGHUP", errno);
    return {};
  }

  // Waits for the first signal (or the stop pipe) and asks for the shutdown; ends after it.
  void Run(int stopFd) {
    if (!waitReadable(r_.get(), stopFd)) return;
    stopreq::RequestShutdown("got signal hangup");
  }

 private:
  fd::Fd r_, w_;
};

// fds 0 to 2 that are closed at start get /dev/null, so no file we open later takes their number
// (the standard-input watch would read it, and log lines would go into it).
void fillStdFds() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n >= 0 && n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

// Ends the agents and the remote connections' tasks (connects, console readers, packet loops) and
// waits for the store's own clean-ups, so nothing writes to the database after it closes. An
// agent would see its pipes close when the process ends anyway; ending it here lets every task
// that waits on it be joined.
void closeStore() {
  remote::DisconnectAll();
  remote::GlobalStore().Tasks.Stop();
  remote::GlobalStore().Tasks.Join();
  sstore::WaitStoreTasks();
  dbutil::CloseDB();
}

// What the running server holds, made step by step by the start-up. Stop ends it in the one
// order the shutdown needs, whichever step the start reached, so a start that fails midway and
// the orderly shutdown take the same road; the destructor stops what is left.
class Serving {
 public:
  Serving() = default;
  ~Serving() { Stop(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Set once the database is open: from then on Stop closes it, after everything that uses it.
  bool StoreOpen = false;

  // Starts the watches of standard input and SIGHUP; each asks for the shutdown.
  errs::Error StartWatches() {
    auto p = proc::Pipe();
    if (!p.ok()) return p.error();
    stopR_ = std::move(p->first);
    stopW_ = std::move(p->second);
    if (errs::Error e = hup_.Install()) return e;
    const int stopFd = stopR_.get();
    if (errs::Error e = tasks_.Go("sighupWatch", [hup = &hup_, stopFd] { hup->Run(stopFd); })) return e;
    if (errs::Error e = tasks_.Go("telemetryLoop", [stop = tasks_.context()] { telemetryLoop(stop); })) return e;
    return tasks_.Go("stdinReadWatch", [stopFd] { stdinReadWatch(stopFd); });
  }

  // The update channel; without it the server still serves the API.
  void StartWebSocket() {
    auto ws = vnws::StartWSServer();
    if (!ws.ok()) {
      tlog::Printf("[error] trying to run websocket server: %v\n", ws.error());
      return;
    }
    ws_ = std::move(*ws);
    tlog::Printf("Running websocket server on %s\n", "127.0.0.1:" + std::to_string(ws_->Port()));
  }

  void StartUpdateWriterLater() {
    // Once a thread is free, if none is now: without the writer, queued web-share updates would
    // never be sent.
    tasks_.GoEventually("startUpdateWriter", [stop = tasks_.context()] {
      if (!stop.sleep(WebShareWriterStartDelay)) tcloud::StartUpdateWriter();
    });
  }

  errs::Error StartAPI(const Options& opts) {
    httpapi::ServerOptions so;
    if (opts.TuneAPI) opts.TuneAPI(so);
    auto api = httpapi::StartAPIServer(std::nullopt, std::move(so));
    if (!api.ok()) return api.error();
    api_ = std::move(*api);
    tlog::Printf("Running main server on %s\n", "127.0.0.1:" + std::to_string(api_->Port()));
    return {};
  }

  // The shutdown's steps after its telemetry send, in order. Runs once; a later call does nothing.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    // 1. No new work: the listeners stop (requests in flight are cut off), uploads still going to
    //    the agents are cut off, the WebSocket clients end, the server's own tasks are joined, and
    //    the web-share writer stops.
    stopServing();
    // 2. Work that commands started in the background (chat answers, telemetry sends) ends and
    //    records its end while the store it writes to is still open.
    if (errs::Error e = cmdrunner::StopCmdTasks(CmdTaskStopLimit)) tlog::Printf("[error] %v\n", e);
    // 3. The store: the agents and the remote connections' tasks end, then the database closes.
    if (StoreOpen) {
      tlog::Printf("[tarn] closing db connection\n");
      closeStore();
    }
  }

 private:
  void stopServing() {
    if (api_) api_->Stop();
    // Uploads that went on after their requests (the listener's stop hands on those it cut off)
    // end now, while their agents still run to be told.
    httpapi::StopFileWrites();
    if (ws_) ws_->Stop();
    vnws::Shutdown();
    tasks_.Stop();
    if (stopW_) {
      char b = 1;
      while (::write(stopW_.get(), &b, 1) < 0 && errno == EINTR) {
      }
    }
    tasks_.Join();
    tcloud::StopUpdateWriter();
  }

  bool stopped_ = false;
  fd::Fd stopR_, stopW_;  // a byte on it ends the descriptor watches
  SighupWatch hup_;
  ctx::TaskGroup tasks_;  // the server's own tasks
  std::unique_ptr<wsshell::Listener> ws_;
  std::unique_ptr<httpapi::Server> api_;
};

// The start-up sequence, serving and the shutdown. Every way the start can fail ends with status
// 1 after its log line, so that the front end and scripts never take a failed start for a
// finished one.
int runServer(int argc, char** argv, const Options& opts) {
  vnbase::SetBuildTime(TARN_BUILD_TIME);
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "--test") {
    tlog::Printf("running test fn\n");
    return 0;
  }
  fillStdFds();
  // The load-time tables, before anything can read a packet or a command: the packet registry
  // with the front end's packets ("fecmd", "watchscreen", "feinput", "remoteinput"), and the
  // command table with its completers.
  vnpacket::RegisterFePacketTypes();
  (void)cmdrunner::MetaCmdFnMap();

  std::string home = vnbase::GetTarnHomeDir();
  tlog::Printf("[tarn] *** starting tarnsrv version %s+%s\n", TarnVersion, vnbase::GetBuildTime());
  tlog::Printf("[tarn] homedir = %q\n", home);
  // Held (open) for the life of the process.
  auto lock = vnbase::AcquireTarnLock();
  if (!lock.ok()) {
    tlog::Printf("[error] cannot acquire tarn lock (another instance of tarnsrv is likely running): %v\n",
                 lock.error());
    return 1;
  }
  if (first.starts_with("--migrate")) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (errs::Error e = db::MigrateCommandOpts(args)) {
      tlog::Printf("[error] migrate cmd: %v\n", e);
      return 1;
    }
    return 0;
  }
  auto authKey = vnbase::ReadTarnAuthKey();
  if (!authKey.ok()) {
    tlog::Printf("[error] %v\n", authKey.error());
    return 1;
  }
  authkey::SetGlobalAuthKey(*authKey);

  Serving srv;
  if (errs::Error e = db::TryMigrateUp()) {
    tlog::Printf("[error] migrate up: %v\n", e);
    return 1;
  }
  srv.StoreOpen = true;
  const ctx::Context bg;
  auto client = sstore::EnsureClientData(bg);
  if (!client.ok()) {
    tlog::Printf("[error] ensuring client data: %v\n", client.error());
    return 1;
  }
  tlog::Printf("userid = %s\n", (*client)->UserId);
  if (errs::Error e = sstore::EnsureLocalRemote(bg)) {
    tlog::Printf("[error] ensuring local remote: %v\n", e);
    return 1;
  }
  if (errs::Error e = sstore::EnsureOneSession(bg)) {
    tlog::Printf("[error] ensuring default session: %v\n", e);
    return 1;
  }
  // Connects the "startup" remotes in tasks of their own.
  if (errs::Error e = remote::LoadRemotes(bg)) {
    tlog::Printf("[error] loading remotes: %v\n", e);
    return 1;
  }
  if (errs::Error e = sstore::HangupAllRunningCmds(bg)) {
    tlog::Printf("[error] calling HUP on all running commands: %v\n", e);
  }
  if (errs::Error e = sstore::ReInitFocus(bg)) {
    tlog::Printf("[error] resetting screen focus: %v\n", e);
  }
  // A bad development endpoint stops the start here, before any listener serves.
  auto endpoint = tcloud::GetEndpoint();
  if (!endpoint.ok()) {
    tlog::Printf("[error] %v\n", endpoint.error());
    return 1;
  }
  tlog::Printf("TCLOUD_ENDPOINT=%s\n", *endpoint);
  sstore::ActivityUpdate activity;
  activity.NumConns = remote::NumRemotes();
  if (errs::Error e = sstore::UpdateCurrentActivity(bg, activity)) {
    tlog::Printf("[error] updating activity: %v\n", e);
  }

  // ---- serving ----
  if (errs::Error e = srv.StartWatches()) {
    tlog::Printf("[error] %v\n", e);
    return 1;
  }
  srv.StartWebSocket();
  srv.StartUpdateWriterLater();
  if (errs::Error e = srv.StartAPI(opts)) {
    tlog::Printf("ERROR: %v\n", e);
    return 1;
  }

  // ---- shutdown ----
  std::string reason = stopreq::WaitShutdownRequest();
  ShutdownWatchdog::Arm(tcloud::TCloudDefaultTimeout + ShutdownJoinLimit);
  tlog::Printf("[tarn] local server %v, start shutdown\n", reason);
  sendTelemetryWrapper(bg);
  srv.Stop();
  tlog::Printf("[tarn] *** shutting down local server\n");
  return 0;
}

}  // namespace

int Run(int argc, char** argv, const Options& opts) {
  // A peer that goes away (an agent's pipe, a client's socket) is an error on that write, never
  // the end of the server. Children start with the default again.
  ::signal(SIGPIPE, SIG_IGN);
  // Made before the task owner, so it also bounds the joins that run when this returns.
  ShutdownWatchdog watchdog;
  // The process's tasks are stopped and joined when this returns, before static objects go.
  ctx::ProcessOwner owner;
  return runServer(argc, argv, opts);
}

}  // namespace mainserver
