// The agent over a real ssh connection: started through MakeSSHExecCmd with the start script the
// server uses, missing at first, then installed by the install conversation.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tarnshell/pkg/shexec/install.h"
#include "tests/fixtures/agentconn.h"
#include "tests/fixtures/sshd.h"

namespace {

using namespace std::chrono_literals;

// The script that starts the installed agent on a host, or reports that it is missing.
const char* kStartScript =
    "\n"
    "PATH=$PATH:~/.skiff;\n"
    "which skiff-v0.3 > /dev/null;\n"
    "if [[ \"$?\" -ne 0 ]]\n"
    "then\n"
    "  printf \"\\n##N{\\\"type\\\": \\\"init\\\", \\\"notfound\\\": true, \\\"uname\\\": \\\"%s | %s\\\"}\\n\" \"$(uname -s)\" "
    "\"$(uname -m)\"\n"
    "else\n"
    "  skiff-v0.3 --server\n"
    "fi\n";

// Three connections to one host account run in order: the first finds no agent, the second
// installs it, and the third starts it and runs commands. Each step relies on what the one before
// left in the home directory.
TEST(SkiffOverSsh, MissingThenInstalledThenRuns) {
  testfix::SshdFixture sshd;
  if (!sshd.Available()) GTEST_SKIP() << sshd.SkipReason();
  auto opts = sshd.Opts();

  {
    auto cmd = shexec::MakeSSHExecCmd(opts, kStartScript);
    ASSERT_TRUE(cmd.ok()) << cmd.error().message();
    testfix::AgentConn conn(*cmd);
    // Start fails, yet an init packet is still expected: the script's not-found branch prints one
    // carrying notfound and uname.
    EXPECT_EQ(conn.startErr().message(), "skiff client not found");
    ASSERT_TRUE(conn.init());
    // The script joins `uname -s` and `uname -m` with " | ", so a 64-bit PC gives "Linux |
    // x86_64".
    auto arch = shexec::DetectGoArch(conn.init()->UName);
    ASSERT_TRUE(arch.ok()) << conn.init()->UName;
  }

  auto icmd = shexec::MakeSSHExecCmd(opts, shexec::MakeInstallCommandStr());
  ASSERT_TRUE(icmd.ok());
  std::vector<std::string> msgs;
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 120s);
  errs::Error err = shexec::RunInstallFromCmd(
      cx, *icmd, true, nullptr,
      [](const std::string& v, const std::string& os, const std::string&) -> errs::Result<proc::FilePtr> {
        // Any other version or system gets an error, so a wrong detection fails the install
        // instead of copying an unsuitable binary.
        if (v != shexec::SkiffVersion || os != "linux") return errs::New("no such binary");
        int fd = ::open(testfix::SkiffBinary().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errs::New("cannot open agent binary");
        return std::make_shared<proc::File>(fd::Fd(fd));
      },
      [&](const std::string& m) { msgs.push_back(m); });
  ASSERT_FALSE(err) << err.message();
  (void)(*icmd)->Wait();
  ASSERT_FALSE(msgs.empty());
  // rfind with position 0 matches only at the start; the architecture after the dot depends on the
  // machine, so it stays open.
  EXPECT_EQ(msgs[0].rfind("skiff detected remote architecture as 'linux.", 0), 0u) << msgs[0];
  std::string installed = sshd.Home() + "/.skiff/skiff-v0.3";
  ASSERT_TRUE(std::filesystem::exists(installed));
  // Equal sizes rule out a copy that was cut short.
  EXPECT_EQ(std::filesystem::file_size(installed), std::filesystem::file_size(testfix::SkiffBinary()));

  auto cmd = shexec::MakeSSHExecCmd(opts, kStartScript);
  ASSERT_TRUE(cmd.ok());
  testfix::AgentConn conn(*cmd);
  ASSERT_FALSE(conn.startErr()) << conn.startErr().message();
  auto init = conn.init();
  EXPECT_EQ(init->Version, shexec::SkiffVersion);
  EXPECT_EQ(init->User, sshd.User());
  EXPECT_EQ(init->HomeDir, sshd.Home());
  ASSERT_TRUE(init->State);
  EXPECT_EQ(init->State->Cwd, sshd.Home());

  // The final state of this run is the start of the next, so the directory and the exported
  // variable must both survive, non-ASCII bytes included.
  auto rec = conn.Run("whoami; mkdir -p 'dír ✓' && cd 'dír ✓' && export GREETING='héllo'", init->State);
  ASSERT_TRUE(rec.done && rec.done->FinalState) << ::testing::PrintToString(rec.errors);
  // Lines end in \r\n, as a terminal writes them, although whoami itself prints a bare \n.
  EXPECT_EQ(rec.output, sshd.User() + "\r\n");
  rec = conn.Run("pwd; echo \"$GREETING\"", rec.done->FinalState);
  ASSERT_TRUE(rec.done);
  EXPECT_EQ(rec.output, sshd.Home() + "/dír ✓\r\nhéllo\r\n");
  EXPECT_EQ(rec.done->ExitCode, 0);
}

TEST(SkiffOverSsh, UnknownHostKeyIsRefused) {
  testfix::SshdFixture sshd;
  if (!sshd.Available()) GTEST_SKIP() << sshd.SkipReason();
  // With the agent in place, a failed start further down cannot be put down to a missing binary.
  ASSERT_FALSE(sshd.InstallAgent(testfix::SkiffBinary()));
  auto opts = sshd.Opts();
  // The fixture's known_hosts lets the agent start; without it ssh refuses the host.
  {
    auto cmd = shexec::MakeSSHExecCmd(opts, kStartScript);
    ASSERT_TRUE(cmd.ok());
    testfix::AgentConn conn(*cmd);
    ASSERT_FALSE(conn.startErr()) << conn.startErr().message();
  }
  // Both known-hosts files are empty, so no key can match, and strict checking makes ssh refuse
  // instead of asking.
  opts.SSHOptsStr = "-o StrictHostKeyChecking=yes -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null";
  auto cmd = shexec::MakeSSHExecCmd(opts, kStartScript);
  ASSERT_TRUE(cmd.ok());
  testfix::AgentConn conn(*cmd);
  // This wording is ssh's own, so the check also shows that its error text reaches startErr.
  EXPECT_NE(conn.startErr().message().find("No ED25519 host key is known"), std::string::npos)
      << conn.startErr().message();
}

}  // namespace
