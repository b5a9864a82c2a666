/*
 * Plays the host's side of the install conversation with small bash scripts and checks the
 * resulting error, messages and binary requests. No ssh is involved: with empty SSHOpts the
 * command is a local bash. Each script prints the greeting packets itself, and the binary is a
 * short text file whose arrival can be compared.
 */
#include "tarnshell/pkg/shexec/install.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>

#include "tarnshell/pkg/shexec/shexec.h"

namespace shexec {
namespace {

using namespace std::chrono_literals;

// The file names carry only major and minor version, so v0.3.0 becomes skiff-v0.3.
TEST(Install, ScriptText) {
  EXPECT_EQ(MakeInstallCommandStr(),
            "\n"
            "printf \"\\n##N{\\\"type\\\": \\\"init\\\", \\\"notfound\\\": true, \\\"uname\\\": \\\"%s|%s\\\"}\\n\" "
            "\"$(uname -s)\" \"$(uname -m)\";\n"
            "mkdir -p ~/.skiff/;\n"
            "cat > ~/.skiff/skiff.temp;\n"
            "if [[ -s ~/.skiff/skiff.temp ]]\n"
            "then\n"
            "  mv ~/.skiff/skiff.temp ~/.skiff/skiff-v0.3;\n"
            "  chmod a+x ~/.skiff/skiff-v0.3;\n"
            "  ~/.skiff/skiff-v0.3 --single --version\n"
            "fi\n");
}

// What one run leaves behind: the callback's messages, the binaries asked for as "version system
// architecture", and the final error.
struct Conversation {
  std::vector<std::string> msgs;
  std::vector<std::string> asked;
  errs::Error err;
};

// Runs the conversation over bash -c script; the "binary" handed out is a small text file.
Conversation converse(const std::string& script, bool detect, const std::string& binPath) {
  Conversation cv;
  auto cmd = MakeSSHExecCmd(SSHOpts{}, script);
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  // No binary is passed in, so with detection on the bytes can only come from the reader callback.
  // The call may return while the script still runs, which is why the process is killed and waited
  // for afterwards.
  cv.err = RunInstallFromCmd(
      cx, *cmd, detect, nullptr,
      [&](const std::string& v, const std::string& os, const std::string& arch) -> errs::Result<proc::FilePtr> {
        // Noted before the open, so a request is recorded even when the file is missing.
        cv.asked.push_back(v + " " + os + " " + arch);
        int fd = ::open(binPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errs::errorf("cannot open skiff binary %q", binPath);
        return std::make_shared<proc::File>(fd::Fd(fd));
      },
      [&](const std::string& m) { cv.msgs.push_back(m); });
  (void)(*cmd)->Kill();
  (void)(*cmd)->Wait();
  return cv;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ + "/bin") << "BINARY"; }
  // Must stay declared before dir_, which is initialized from it; members are initialized in
  // declaration order.
  testsupport::TempDir tmp_{"skiffinst"};
  std::string dir_ = tmp_.str();
};

TEST_F(InstallTest, ConversationOutcomes) {
  std::string notfound = R"(printf '\n##N{"type":"init","notfound":true,"uname":"Linux|x86_64"}\n'; )";
  // the script's lines reach the callback one by one; the binary arrives on standard input
  auto cv = converse(notfound + "echo one; echo two; cat > " + dir_ + "/got; " +
                         R"(printf '\n##N{"type":"init","version":"v0.3.0"}\n'; sleep 30)",
                     true, dir_ + "/bin");
  // The matching version in the second greeting ends the conversation while the script still
  // sleeps. The script's cat gets there only because the sender closes its input after the last
  // byte.
  EXPECT_FALSE(cv.err) << cv.err.message();
  EXPECT_EQ(cv.asked, (std::vector<std::string>{"v0.3.0 linux amd64"}));
  // The detection message comes first because the greeting precedes both echo lines;
  // "Linux|x86_64" has become linux.amd64.
  EXPECT_EQ(cv.msgs, (std::vector<std::string>{"skiff detected remote architecture as 'linux.amd64'\n", "one\n", "two\n"}));
  std::ifstream in(dir_ + "/got");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "BINARY");

  // Scripts ending in cat or printf need no particular exit status; the outcome comes from the
  // packets, or from the output ending without a second one, as with "exit 1".
  struct {
    std::string script;
    bool detect;
    std::string err;
  } cases[] = {
      {notfound + "cat >/dev/null; " + R"(printf '\n##N{"type":"init","version":"v0.3.1"}\n')", true,
       "invalid version 'v0.3.1' received from client, expecting 'v0.3.0'"},
      {notfound + "cat >/dev/null; exit 1", true, "no response packet received from client"},
      {R"(printf '\n##N{"type":"init","notfound":true}\n'; cat)", true,
       "cannot detect arch, no uname received from remote server"},
      {R"(printf '\n##N{"type":"init","notfound":true,"uname":"Plan9|x86_64"}\n'; cat)", true,
       "arch cannot be detected (might be incompatible with skiff): invalid uname OS 'plan9', skiff only "
       "supports OS X (darwin) and linux"},
      {notfound + R"(printf '\n##N{"type":"resp","respid":"x"}\n'; cat)", true,
       "invalid response packet 'resp' received from client"},
      // without detection the first greeting is only noted
      {notfound + R"(printf '\n##N{"type":"init","version":"v0.3.0"}\n'; cat)", false, ""},
  };
  for (auto& c : cases) {
    auto r = converse(c.script, c.detect, dir_ + "/bin");
    EXPECT_EQ(r.err.message(), c.err) << c.script;
  }
  auto missing = converse(notfound + "cat", true, dir_ + "/nope");
  // The reader's error comes back unchanged, with no text put before it.
  EXPECT_EQ(missing.err.message(), "cannot open skiff binary \"" + dir_ + "/nope\"");
}

}  // namespace
}  // namespace shexec
