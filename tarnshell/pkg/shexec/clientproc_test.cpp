/*
 * Runs MakeClientProc against small shell scripts and checks how the first packet, or the lack of
 * one, is accepted or refused. startFake turns a script into a command and bounds the wait; greet
 * builds a script that prints one framed packet and stays alive. Close does not wait, so the
 * accepted case calls Wait afterwards to collect the exit status.
 */
#include "tarnshell/pkg/shexec/clientproc.h"

#include <gtest/gtest.h>

#include "tarnshell/pkg/shexec/shexec.h"

namespace shexec {
namespace {

using namespace std::chrono_literals;

// A stand-in agent: a bash script that prints what it is given, then keeps its input open.
ClientProcResult startFake(const std::string& script, std::chrono::milliseconds limit = 30000ms) {
  auto cmd = MakeSSHExecCmd(SSHOpts{}, script);
  EXPECT_TRUE(cmd.ok());
  // MakeClientProc uses the context only while receiving the first packet, so the limit does not
  // bound the process's later life.
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), limit);
  return MakeClientProc(cx, *cmd);
}

// The trailing cat keeps the process alive until its input ends, so the accepted case can expect
// SIGKILL. The JSON sits in single quotes and must contain none itself.
std::string greet(const std::string& json) { return "printf '\\n##N%s\\n' '" + json + "'; cat"; }

TEST(MakeClientProc, Greetings) {
  struct {
    std::string script;
    const char* err;  // nullptr: accepted
    bool greeting;    // the greeting comes back
  } cases[] = {
      {greet(R"({"type":"init","version":"v0.3.7","user":"u"})"), nullptr, true},
      {greet(R"({"type":"init","version":"v0.4.0"})"), "invalid remote skiff version 'v0.4.0', must be '=v0.3'", true},
      {greet(R"({"type": "init", "notfound": true, "uname": "Linux | x86_64"})"), "skiff client not found", true},
      {"echo stray line; cat", "invalid packet received from skiff client: raw[stray line]", false},
      {greet(R"({"type":"resp","respid":"x","success":true})"),
       "invalid packet received from skiff client: response[success]", false},
      {"exit 0", "no init packet received from skiff client", false},
      {"echo partial >&2; exit 3", "invalid packet received from skiff client: raw[partial]", false},
  };
  for (auto& c : cases) {
    auto r = startFake(c.script);
    if (!c.err) {
      ASSERT_FALSE(r.Err) << c.script << ": " << r.Err.message();
      ASSERT_TRUE(r.Proc);
      EXPECT_EQ(r.Proc->InitPk, r.InitPk);
      EXPECT_EQ(r.InitPk->User, "u");
      r.Proc->Close();
      auto st = r.Proc->Cmd->Wait();
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(st->signal, SIGKILL);
      EXPECT_TRUE(r.Proc->Input->SendPacket(packet::MakeDataEndPacket()));
      continue;
    }
    ASSERT_TRUE(r.Err) << c.script;
    EXPECT_EQ(r.Err.message(), c.err) << c.script;
    EXPECT_FALSE(r.Proc);
    // InitPk is set before the not-found and version checks, so v0.4.0 returns its greeting with a
    // null Proc.
    EXPECT_EQ(r.InitPk != nullptr, c.greeting) << c.script;
  }
  auto nf = startFake(greet(R"({"type": "init", "notfound": true, "uname": "Linux | x86_64"})"));
  ASSERT_TRUE(nf.InitPk);
  EXPECT_EQ(nf.InitPk->UName, "Linux | x86_64");
}

TEST(MakeClientProc, ContextAndStartFailures) {
  // The script prints nothing, so the receive ends after 200 ms and its error comes back without a
  // prefix.
  auto r = startFake("sleep 30", 200ms);
  EXPECT_EQ(r.Err.message(), "context deadline exceeded");
  EXPECT_FALSE(r.Proc);

  auto cmd = std::make_shared<proc::Cmd>("/nonexistent/agent", std::vector<std::string>{"agent"});
  auto f = MakeClientProc(ctx::Context(), cmd);
  ASSERT_TRUE(f.Err);
  EXPECT_EQ(f.Err.message().rfind("running local client: ", 0), 0u) << f.Err.message();
  EXPECT_TRUE(f.Err.unwrap());
}

}  // namespace
}  // namespace shexec
