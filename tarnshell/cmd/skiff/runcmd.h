// One command running in its own bash, in a pseudo-terminal or on pipes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/b64/b64.h"
#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"
#include "tarnshell/cmd/skiff/agent.h"
#include "tarnshell/cmd/skiff/shellenv.h"
#include "tarnshell/cmd/skiff/sysutil.h"

namespace skiff {

using Clock = std::chrono::steady_clock;


// A command running in its own bash. One task moves its output to "data" packets and input from
// the server to it; a second waits for bash to end. When bash has ended, everything it wrote is
// sent before "cmddone".
class RunningCmd : public std::enable_shared_from_this<RunningCmd> {
 public:
  Agent* agent = nullptr;
  base::CommandKey ck;
  bool usePty = false;
  bool returnState = false;
  std::string tempDir, scriptFile, stateFile;
  int64_t startMs = 0;
  Clock::time_point startTs;
  proc::Cmd cmd;
  proc::Fd master;     // the terminal's master side (pty mode)
  proc::Fd slaveHold;  // our own opening of the slave: keeps the terminal up after bash ends
  proc::Fd inW, outR, errR;  // pipes (no pty)
  proc::Fd wakeR, wakeW;

  std::mutex m;
  std::string pendingIn;
  bool closeIn = false;
  bool exited = false;
  proc::ExitStatus status;

  void wake() {
    char c = 1;
    ssize_t r = ::write(wakeW.get(), &c, 1);
    (void)r;
  }

  void queueInput(std::string data, bool eof) {
    {
      std::lock_guard<std::mutex> lk(m);
      if (exited) return;
      pendingIn += data;
      if (eof && !usePty) closeIn = true;
    }
    wake();
  }

  // The process group the command's signals go to: the terminal's foreground group, else bash's.
  errs::Error signal(int sig) {
    std::lock_guard<std::mutex> lk(m);
    if (exited) return errs::New("command has ended");
    pid_t pg = 0;
    if (usePty) pg = ::tcgetpgrp(master.get());
    if (pg <= 0) pg = cmd.Pid();
    if (::kill(-pg, sig) != 0 && ::kill(cmd.Pid(), sig) != 0) return errs::errorf("kill: %s", errnoText(errno));
    return {};
  }

  void killAll() {
    std::lock_guard<std::mutex> lk(m);
    if (exited) return;
    ::kill(-cmd.Pid(), SIGKILL);
    ::kill(cmd.Pid(), SIGKILL);
  }

  void start() {
    auto self = shared_from_this();
    std::thread([self] {
      auto st = self->cmd.Wait();
      {
        std::lock_guard<std::mutex> lk(self->m);
        self->exited = true;
        if (st.ok()) self->status = *st;
      }
      self->wake();
    }).detach();
    std::thread([self] {
      errs::Error e = ctx::RunGuarded("skiff command", [&] { self->ioLoop(); });
      if (e) {
        auto ce = std::make_shared<packet::CmdErrorPacketType>();
        ce->CK = self->ck;
        ce->Error = e.message();
        self->agent->send(ce);
      }
      self->finish();
    }).detach();
  }

 private:
  void sendData(int fdNum, std::string_view data) {
    if (data.empty()) return;
    auto p = packet::MakeDataPacket();
    p->CK = ck;
    p->FdNum = fdNum;
    p->Data64 = b64::Encode(data);
    agent->send(p);
  }

  // Reads what is there now (the descriptor is non-blocking); false at end of file.
  bool readSome(int fd, int fdNum, std::string* keep = nullptr) {
    char buf[CmdReadSize];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (keep)
          keep->append(buf, static_cast<size_t>(n));
        else
          sendData(fdNum, std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return false;  // end of file, or EIO from a terminal whose other side is gone
    }
  }

  void writePending(int fd) {
    std::string chunk;
    {
      std::lock_guard<std::mutex> lk(m);
      chunk = pendingIn;
    }
    if (chunk.empty()) return;
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) {
      std::lock_guard<std::mutex> lk(m);
      pendingIn.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      std::lock_guard<std::mutex> lk(m);
      pendingIn.clear();  // the reader is gone
    }
  }

  void ioLoop() {
    bool outOpen = true, errOpen = !usePty;
    for (;;) {
      bool hasIn, isExited, wantClose;
      {
        std::lock_guard<std::mutex> lk(m);
        hasIn = !pendingIn.empty();
        isExited = exited;
        wantClose = closeIn && pendingIn.empty();
      }
      if (isExited) break;
      if (wantClose && inW) inW.reset();
      struct pollfd pf[4];
      int n = 0;
      pf[n++] = {wakeR.get(), POLLIN, 0};
      int outFd = usePty ? master.get() : outR.get();
      int iOut = -1, iErr = -1, iIn = -1;
      if (outOpen) {
        iOut = n;
        pf[n++] = {outFd, static_cast<short>(POLLIN | (usePty && hasIn ? POLLOUT : 0)), 0};
      } else if (usePty && hasIn) {
        iOut = n;
        pf[n++] = {outFd, POLLOUT, 0};
      }
      if (errOpen) {
        iErr = n;
        pf[n++] = {errR.get(), POLLIN, 0};
      }
      if (!usePty && inW && hasIn) {
        iIn = n;
        pf[n++] = {inW.get(), POLLOUT, 0};
      }
      int r = ::poll(pf, static_cast<nfds_t>(n), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("poll: " + errnoText(errno));
      }
      if (pf[0].revents) {
        char buf[64];
        while (::read(wakeR.get(), buf, sizeof buf) > 0) {
        }
      }
      if (iOut >= 0 && (pf[iOut].revents & (POLLIN | POLLHUP | POLLERR)) && outOpen)
        outOpen = readSome(outFd, 1);
      if (iOut >= 0 && usePty && (pf[iOut].revents & POLLOUT)) writePending(outFd);
      if (iErr >= 0 && (pf[iErr].revents & (POLLIN | POLLHUP | POLLERR))) errOpen = readSome(errR.get(), 2);
      if (iIn >= 0 && (pf[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) writePending(inW.get());
    }
    // bash has ended: send what it wrote before it ended.
    if (!usePty) {
      if (outOpen) readSome(outR.get(), 1);
      if (errOpen) readSome(errR.get(), 2);
      return;
    }
    drainTerminal();
  }

  // A terminal passes output on through a kernel queue, so "nothing to read right now" does not
  // yet mean "everything read". We write a marker into the terminal ourselves: output is kept in
  // order, so once the marker comes out, everything written before it has too.
  void drainTerminal() {
    std::string marker = "SKIFFEND" + randomHex(24);
    ssize_t w = ::write(slaveHold.get(), marker.data(), marker.size());
    bool useMarker = w == static_cast<ssize_t>(marker.size());
    std::string buf;
    auto deadline = Clock::now() + std::chrono::seconds(useMarker ? 5 : 0) + std::chrono::milliseconds(200);
    for (;;) {
      bool open = readSome(master.get(), 1, &buf);
      if (useMarker) {
        size_t at = buf.find(marker);
        if (at != std::string::npos) {
          sendData(1, std::string_view(buf).substr(0, at));
          return;
        }
        // keep a tail that may be the start of the marker
        if (buf.size() > marker.size()) {
          size_t cut = buf.size() - marker.size();
          sendData(1, std::string_view(buf).substr(0, cut));
          buf.erase(0, cut);
        }
      } else {
        sendData(1, buf);
        buf.clear();
      }
      if (!open) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      struct pollfd pf = {master.get(), POLLIN, 0};
      // without the marker: stop once the terminal has been quiet for a while
      int r = ::poll(&pf, 1, useMarker ? static_cast<int>(left) : 50);
      if (r == 0 && !useMarker) break;
    }
    if (!useMarker) sendData(1, buf);
    else if (buf.find(marker) == std::string::npos) sendData(1, buf);
  }

  void finish() {
    proc::ExitStatus st;
    {
      std::lock_guard<std::mutex> lk(m);
      st = status;
    }
    auto done = packet::MakeCmdDonePacket(ck);
    done->ExitCode = st.exited ? st.code : 128 + st.signal;
    done->DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTs).count();
    if (returnState) {
      auto data = readFile(stateFile);
      errs::Error err = data.error();
      if (data.ok()) {
        auto parsed = ParseCapture(*data);
        if (parsed.ok())
          done->FinalState = std::make_shared<packet::ShellState>(std::move(*parsed));
        else
          err = parsed.error();
      }
      if (err) {
        auto ce = std::make_shared<packet::CmdErrorPacketType>();
        ce->CK = ck;
        ce->Error = "shell state not returned: " + err.message();
        agent->send(ce);
      }
    }
    if (!scriptFile.empty()) ::unlink(scriptFile.c_str());
    if (!stateFile.empty()) ::unlink(stateFile.c_str());
    ::rmdir(tempDir.c_str());
    agent->send(done);
    agent->cmdFinished(ck.str());
  }
};

}  // namespace skiff
