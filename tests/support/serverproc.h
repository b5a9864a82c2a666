// The server binary started as the desktop front end starts it: development mode (ports 8090 and
// 8091), a home folder of its own (also its HOME), the application folder with the agent
// binaries, its standard input a pipe held here, and a cloud endpoint on loopback where nothing
// listens, so nothing leaves the machine. Its log (standard error and output) is kept and can be
// waited on. Run it inside a network namespace of its own (netns.h): the ports are fixed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"

namespace testsupport {

inline constexpr uint16_t kDevAPIPort = 8090;
inline constexpr uint16_t kDevWSPort = 8091;
// Nothing listens there: a telemetry send fails at once.
inline const std::string kLoopbackCloudEndpoint = "https://127.0.0.1:1";

// The auth key a server keeps in its home folder ("" while there is none).
inline std::string ReadAuthKey(const std::string& home) {
  std::ifstream in(home + "/zidirara.authkey");
  std::string k;
  std::getline(in, k);
  return k;
}

class ServerProcess {
 public:
  // The development settings the front end gives; a test of other settings passes its own.
  static std::vector<std::string> DevEnv() { return {"ZIDIRARA_DEV=1", "TCLOUD_ENDPOINT=" + kLoopbackCloudEndpoint}; }

  // Starts exe (argv: exe, then args) on home with the agent binaries of appPath; env is added to
  // PATH, HOME, ZIDIRARA_HOME and ZIDIRARA_APP_PATH. StartError tells whether it started.
  ServerProcess(const std::string& exe, const std::string& home, const std::string& appPath,
                std::vector<std::string> env = DevEnv(), std::vector<std::string> args = {})
      : home_(home) {
    cmd_.Path = exe;
    cmd_.Args = {exe};
    cmd_.Args.insert(cmd_.Args.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    std::vector<std::string> e = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + home,
                                  "ZIDIRARA_HOME=" + home, "ZIDIRARA_APP_PATH=" + appPath};
    e.insert(e.end(), env.begin(), env.end());
    cmd_.Env = e;
    auto in = cmd_.StdinPipe();
    auto log = cmd_.StderrPipe();
    if (!in.ok() || !log.ok()) {
      startErr_ = "pipes failed";
      return;
    }
    cmd_.Stdout = cmd_.Stderr;  // one log, in the order written
    stdin_ = std::move(*in);
    if (errs::Error err = cmd_.Start()) {
      startErr_ = err.message();
      return;
    }
    reader_ = std::thread([this, fd = std::move(*log)]() mutable { readLog(fd.get()); });
  }
  ~ServerProcess() {
    if (cmd_.Started() && !cmd_.Status()) {
      (void)cmd_.Kill();
      (void)cmd_.Wait();
    }
    stdin_.reset();
    if (reader_.joinable()) reader_.join();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& StartError() const { return startErr_; }
  int Pid() const { return cmd_.Pid(); }

  // Waits until the log holds text (true), or the log ends or the limit passes (false).
  bool WaitLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, limit, [&] { return ended_ || log_.find(text) != std::string::npos; });
    return log_.find(text) != std::string::npos;
  }
  // Waits until both listeners serve (the API listener starts last).
  bool WaitServing(std::chrono::seconds limit = std::chrono::seconds(120)) {
    return WaitLog("Running main server on 127.0.0.1:" + std::to_string(kDevAPIPort) + "\n", limit);
  }
  std::string Log() {
    std::lock_guard<std::mutex> lk(m_);
    return log_;
  }
  // The auth key the server keeps in its home folder ("" while there is none).
  std::string AuthKey() const { return ReadAuthKey(home_); }

  // Waits for the process to end and for its whole log; an error when the limit passes first.
  errs::Result<proc::ExitStatus> Wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context(), limit);
    auto st = cmd_.Wait(c);
    if (!st.ok()) return st.error();
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, limit, [&] { return ended_; });
    return *st;
  }
  // Ends standard input, as the front end does to stop the server.
  void CloseStdin() { stdin_.reset(); }
  void Signal(int sig) { (void)cmd_.Signal(sig); }

 private:
  void readLog(int fd) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lk(m_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      log_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  std::string home_;
  proc::Cmd cmd_;
  proc::Fd stdin_;
  std::string startErr_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string log_;
  bool ended_ = false;
  std::thread reader_;  // last: started once everything it uses is made
};

}  // namespace testsupport
