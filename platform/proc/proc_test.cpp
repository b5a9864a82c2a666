#include "platform/proc/proc.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <set>
#include <future>
#include <sstream>
#include <thread>

namespace proc {
namespace {

using namespace std::chrono_literals;

// Runs sh -c script with the given stdin text and returns (stdout, status).
std::pair<std::string, ExitStatus> runSh(const std::string& script, const std::string& in = "") {
  Cmd c("/bin/sh", {"sh", "-c", script});
  auto w = c.StdinPipe();
  auto r = c.StdoutPipe();
  EXPECT_TRUE(w.ok() && r.ok());
  EXPECT_FALSE(c.Start());
  EXPECT_FALSE(WriteAll(w->get(), in));
  w->reset();
  auto out = ReadAll(r->get());
  auto st = c.Wait();
  EXPECT_TRUE(st.ok());
  return {out.value_or(""), st.value_or(ExitStatus{})};
}

TEST(Proc, PipesExitCodesAndSignals) {
  auto [out, st] = runSh("tr a-z A-Z; exit 3", "hello\n");
  EXPECT_EQ(out, "HELLO\n");
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.ExitCode(), 3);
  EXPECT_EQ(st.String(), "exit status 3");

  Cmd c("sleep", {"sleep", "60"});
  ASSERT_FALSE(c.Start());
  EXPECT_GT(c.Pid(), 0);
  ASSERT_FALSE(c.Kill());
  auto ks = c.Wait();
  ASSERT_TRUE(ks.ok());
  EXPECT_FALSE(ks->exited);
  EXPECT_EQ(ks->signal, SIGKILL);
  EXPECT_EQ(ks->ExitCode(), -1);
  EXPECT_EQ(ks->String(), "signal: killed");
  // Reaped: a later signal must not reach a recycled pid.
  EXPECT_TRUE(c.Signal(SIGTERM));
}

TEST(Proc, StartFailures) {
  Cmd c("/nonexistent/prog", {"prog"});
  errs::Error e = c.Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("No such file"), std::string::npos) << e.message();

  Cmd d("no-such-program-xyz", {});
  e = d.Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("executable file not found"), std::string::npos) << e.message();

  Cmd f("/bin/sh", {"sh", "-c", "true"});
  f.Dir = "/nonexistent-dir";
  EXPECT_TRUE(f.Start());

  // With many extra descriptors, free low numbers lie inside the child's target range; the
  // failure report of the exec must still reach us.
  auto extra = Pipe();
  ASSERT_TRUE(extra.ok());
  Cmd g("/nonexistent/prog", {"prog"});
  g.ExtraFiles.assign(60, extra->first.get());
  e = g.Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("No such file"), std::string::npos) << e.message();
}

TEST(Proc, ChildSeesOnlyItsDescriptors) {
  // Descriptors of ours that are not handed over must not leak into the child.
  auto leak1 = Pipe();
  auto leak2 = Pipe();
  ASSERT_TRUE(leak1.ok() && leak2.ok());
  auto extra = Pipe();
  ASSERT_TRUE(extra.ok());
  for (bool ctty : {false, true}) {
    // ls lists its own descriptors: ours handed over, plus the one it opens for the listing.
    Cmd c("/bin/ls", {"ls", "-1", "/proc/self/fd"});
    auto r = c.StdoutPipe();
    ASSERT_TRUE(r.ok());
    c.ExtraFiles = {extra->second.get()};
    std::optional<Pty> pty;
    if (ctty) {
      auto p = OpenPty();
      ASSERT_TRUE(p.ok()) << p.error().message();
      pty = std::move(*p);
      c.ExtraFiles.push_back(pty->slave.get());
      c.Setsid = c.Setctty = true;
      c.Ctty = 4;
    }
    ASSERT_FALSE(c.Start());
    auto out = ReadAll(r->get());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, ctty ? "0\n1\n2\n3\n4\n5\n" : "0\n1\n2\n3\n4\n") << "ctty=" << ctty;
    ASSERT_TRUE(c.Wait().ok());
    Cmd w("/bin/sh", {"sh", "-c", "echo via3 >&3"});
    w.ExtraFiles = {extra->second.get()};
    ASSERT_FALSE(w.Start());
    ASSERT_TRUE(w.Wait().ok());
    char buf[16] = {};
    ASSERT_EQ(read(extra->first.get(), buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "via3\n");
  }
}

TEST(Proc, DefaultSignalsAndEmptyMask) {
  // Our own thread blocks and ignores signals; the child must start clean.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign = {}, oldQuit = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGQUIT, &ign, &oldQuit);
  for (bool ctty : {false, true}) {
    Cmd c("/bin/sh", {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"});
    auto r = c.StdoutPipe();
    ASSERT_TRUE(r.ok());
    Pty p;
    if (ctty) {
      auto pp = OpenPty();
      ASSERT_TRUE(pp.ok());
      p = std::move(*pp);
      c.ExtraFiles = {p.slave.get()};
      c.Setsid = c.Setctty = true;
      c.Ctty = 3;
    }
    ASSERT_FALSE(c.Start());
    auto out = ReadAll(r->get());
    ASSERT_TRUE(c.Wait().ok());
    EXPECT_EQ(*out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") << "ctty=" << ctty;
  }
  sigaction(SIGQUIT, &oldQuit, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Proc, PtyAsControllingTerminal) {
  auto pp = OpenPty();
  ASSERT_TRUE(pp.ok());
  Pty p = std::move(*pp);
  ASSERT_FALSE(SetWinSize(p.master.get(), 33, 101));
  Cmd c("/bin/sh", {"sh", "-c",
                     "stty size; [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ ] && echo leader; "
                     "tty >/dev/null && echo hastty; exec sleep 60"});
  c.Stdin = c.Stdout = c.Stderr = p.slave.get();
  c.Setsid = c.Setctty = true;
  c.Ctty = 0;
  ASSERT_FALSE(c.Start());
  p.slave.reset();
  std::string got;
  char buf[256];
  while (got.find("hastty") == std::string::npos) {
    ssize_t n = read(p.master.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("33 101\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("leader\r\n"), std::string::npos) << got;
  // ^C typed into the terminal reaches the foreground process as SIGINT.
  ASSERT_EQ(write(p.master.get(), "\x03", 1), 1);
  auto st = c.Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGINT);
}

TEST(Proc, WaitEndsWithContextAndEnvDir) {
  Cmd c("sleep", {"sleep", "60"});
  ASSERT_FALSE(c.Start());
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 50ms);
  auto st = c.Wait(cx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_FALSE(c.Status());
  EXPECT_FALSE(c.Kill());
  EXPECT_TRUE(c.Wait().ok());
  EXPECT_TRUE(c.Status());

  Cmd e("/bin/sh", {"sh", "-c", "echo \"$FOO|$(pwd)|${HOME-unset}\""});
  e.Env = std::vector<std::string>{"FOO=bär baz"};
  e.Dir = "/tmp";
  auto [out, err] = e.CombinedOutput(ctx::Context());
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "bär baz|/tmp|unset\n");

  Cmd f("/bin/sh", {"sh", "-c", "echo out; echo err >&2; exit 4"});
  auto [out2, err2] = f.CombinedOutput(ctx::Context());
  EXPECT_EQ(out2, "out\nerr\n");
  EXPECT_EQ(err2.message(), "exit status 4");
}

TEST(Proc, FileCloseEndsReadersWithoutFreeingTheNumber) {
  auto p = Pipe();
  ASSERT_TRUE(p.ok());
  auto f = std::make_shared<File>(std::move(p->first));
  int num = f->fd();
  std::promise<ssize_t> first, got;
  std::thread reader([&] {
    char b[8];
    // a reader that uses the bare number, as stream readers do
    first.set_value(read(num, b, sizeof b));
    got.set_value(read(num, b, sizeof b));
  });
  ASSERT_FALSE(WriteAll(p->second.get(), "hi"));
  EXPECT_EQ(first.get_future().get(), 2);
  auto fut = got.get_future();
  // the reader may be blocked in its second read on the pipe: that one ends when the writer goes
  ASSERT_FALSE(f->Close());
  p->second.reset();
  EXPECT_EQ(fut.get(), 0);
  reader.join();
  // the number still names /dev/null, not some newer file, until the File is gone
  char b[4];
  EXPECT_EQ(read(num, b, sizeof b), 0);
  EXPECT_EQ(f->fd(), -1);
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Read(b, sizeof b).ok());
}

TEST(Proc, ParentDeathSignal) {
  // The child's parent is a thread of ours that ends right after starting it.
  std::unique_ptr<Cmd> c;
  std::thread t([&] {
    c = std::make_unique<Cmd>("sleep", std::vector<std::string>{"sleep", "60"});
    c->Pdeathsig = SIGTERM;
    ASSERT_FALSE(c->Start());
  });
  t.join();
  auto st = c->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGTERM);
}

size_t threadCount() {
  size_t n = 0;
  Cmd ls("/bin/ls", {"ls", "-1", "/proc/" + std::to_string(getpid()) + "/task"});
  auto [text, err] = ls.CombinedOutput(ctx::Context());
  for (char c : text) n += c == '\n';
  return n;
}

TEST(Proc, OneReaperForManyChildren) {
  threadCount();  // the reaper runs from here on
  size_t before = threadCount();
  std::vector<std::unique_ptr<Cmd>> cmds;
  std::vector<Fd> inputs;
  for (int i = 0; i < 30; i++) {
    auto c = std::make_unique<Cmd>("/bin/sh", std::vector<std::string>{"sh", "-c", "read x; exit $x"});
    auto w = c->StdinPipe();
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(c->Start());
    inputs.push_back(std::move(*w));
    cmds.push_back(std::move(c));
  }
  EXPECT_EQ(threadCount(), before);  // no thread per child
  // waiters on several threads, each child ends with its own status
  std::vector<std::thread> waiters;
  std::atomic<int> right{0};
  for (int i = 0; i < 30; i++) {
    waiters.emplace_back([&, i] {
      auto st = cmds[i]->Wait();
      if (st.ok() && st->exited && st->code == i) right++;
    });
  }
  for (int i = 0; i < 30; i++) ASSERT_FALSE(WriteAll(inputs[i].get(), std::to_string(i) + "\n"));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(right.load(), 30);
}

// Starts from several threads at once, half of them failing: each start learns its own
// child's fate (a failed exec is reported to the thread that started it, and only to it).
TEST(Proc, ConcurrentStartsEachLearnTheirOwnFailure) {
  constexpr int kThreads = 4, kEach = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        bool fail = (i + t) % 2 == 0;
        Cmd c(fail ? "/nonexistent/prog" : "/bin/sh", {"sh", "-c", "exit 7"});
        if (!fail) c.Dir = "/";
        errs::Error e = c.Start();
        if (fail) {
          if (!e || e.message().find("No such file") == std::string::npos) wrong++;
          continue;
        }
        auto st = c.Wait();
        if (e || !st.ok() || !st->exited || st->code != 7) wrong++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Once the process's tasks are told to stop, a timed wait for a child still times out and the
// child is still reaped. Returns the exit code: 0 when both held.
int waitsAfterProcessStop() {
  ::alarm(30);  // a wait that never ends ends the child here
  ctx::ProcessTasks().Stop();
  Cmd c("sleep", {"sleep", "60"});
  if (c.Start()) return 10;
  auto [tc, cancel] = ctx::WithTimeout(ctx::Context(), 200ms);
  auto st = c.Wait(tc);
  if (st.ok() || !errs::is(st.error(), ctx::DeadlineExceeded)) return 11;
  if (c.Kill()) return 12;
  auto ks = c.Wait();
  return ks.ok() && ks->signal == SIGKILL ? 0 : 13;
}

// In a child process of its own, as stopping the process's tasks is for good.
TEST(Proc, WaitsStillEndAfterTheProcessTasksStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(waitsAfterProcessStop()), ::testing::ExitedWithCode(0), "");
}

TEST(Proc, SignalNames) {
  struct {
    const char* in;
    int want;
  } cases[] = {{"SIGINT", SIGINT}, {"int", SIGINT}, {"INT", SIGINT}, {"sigterm", SIGTERM},
               {"9", 9},          {"SIGWINCH", SIGWINCH}, {"SIGFOO", 0}, {"", 0}, {"1000", 0}};
  for (auto& c : cases) EXPECT_EQ(SignalByName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace proc
