/*
 * Compares command lines, quoting results, uname mappings and sent packets with exact expected
 * values. The command-line tests look at the prepared process without starting it, except that one
 * passes quoted words to a real bash to see how they are read back. The packet tests send through
 * a pipe while a second thread parses the other end, so they judge what a receiver would get,
 * including packet order and end markers.
 */
#include "tarnshell/pkg/shexec/shexec.h"

#include <gtest/gtest.h>

#include "platform/b64/b64.h"
#include "tarnshell/pkg/packet/parser.h"

namespace shexec {
namespace {

// Fixes the order of the parts: user, port, error output, batch mode, extra options, host, then
// the command. The command is trimmed first, so "  c  " ends up as "c".
TEST(SSHCommandLine, Layout) {
  SSHOpts o;
  o.SSHHost = "h";
  o.SSHUser = "u";
  o.SSHPort = 2222;
  o.SSHErrorsToTty = true;
  o.BatchMode = true;
  o.SSHOptsStr = "-A";
  auto l = MakeSSHCommandLine(o, "  c  ");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, "ssh -l u -p 2222 -E /dev/tty -o 'BatchMode=yes' -A h c");
  auto cmd = MakeSSHExecCmd(o, "c");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ((*cmd)->Args, (std::vector<std::string>{"bash", "-c", *l}));
  // With a host no working folder is set; the local case below expects the home folder instead.
  EXPECT_EQ((*cmd)->Dir, "");

  // The options and the extra options each keep their place in the line even when empty, so two
  // empty places leave three spaces between "ssh" and the host. The next case fills one of them
  // and has two spaces.
  SSHOpts bare;
  bare.SSHHost = "h";
  EXPECT_EQ(*MakeSSHCommandLine(bare, "c"), "ssh   h c");

  // Words that need no quoting stay bare, others get single quotes. A single quote inside a word
  // closes the quoting, adds the quote in double quotes and opens again, so o'neil becomes
  // 'o'"'"'neil'.
  SSHOpts q;
  q.SSHHost = "my host";
  q.SSHIdentity = "/keys/id rsa";
  q.SSHUser = "o'neil";
  EXPECT_EQ(*MakeSSHCommandLine(q, "echo 'x y'"),
            "ssh -i '/keys/id rsa' -l 'o'\"'\"'neil'  'my host' 'echo '\"'\"'x y'\"'\"''");

  // Without a host the trimmed command itself is the bash -c text, with no further quoting. HOME
  // has to be set where the test runs, since getenv's result is compared as a string.
  SSHOpts local;
  auto lc = MakeSSHExecCmd(local, "\n  /path/skiff --server \t");
  ASSERT_TRUE(lc.ok());
  EXPECT_EQ((*lc)->Args, (std::vector<std::string>{"bash", "-c", "/path/skiff --server"}));
  EXPECT_EQ((*lc)->Dir, getenv("HOME"));
}

TEST(SSHCommandLine, ExtraOptionsArePlainWordsOnly) {
  struct {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"-A", "-A"},
      {"-o StrictHostKeyChecking=no  -A", "-o 'StrictHostKeyChecking=no' -A"},
      {"-o 'ProxyCommand=ssh -W %h:%p gw'", "-o 'ProxyCommand=ssh -W %h:%p gw'"},
      {"-o \"User Known=1\"", "-o 'User Known=1'"},
      {"-i ~/.ssh/id_ed25519", "-i ~/.ssh/id_ed25519"},
      {"-i ~bob/key", "-i ~bob/key"},
      {"-i '~/quoted'", "-i '~/quoted'"},
      {"-o Host=*", "-o 'Host=*'"},
      {"-A; touch /tmp/x", nullptr},
      {"-A && id", nullptr},
      {"-A | id", nullptr},
      {"-A > /tmp/x", nullptr},
      {"$(touch /tmp/x)", nullptr},
      {"`id`", nullptr},
      {"-o \"X=$(id)\"", nullptr},
      {"$HOME", nullptr},
      {"-o ${X}", nullptr},
      {"<(id)", nullptr},
      {"-p $((1+1))", nullptr},
  };
  for (const auto& c : cases) {
    auto r = QuoteSSHOptsStr(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
      // Only the start of the message is fixed; rfind with position 0 is a prefix test.
      EXPECT_EQ(r.error().message().rfind("invalid ssh options ", 0), 0u) << r.error().message();
      // The refusal must also reach the caller that builds the process, so no command is prepared
      // from such options.
      SSHOpts o;
      o.SSHHost = "h";
      o.SSHOptsStr = c.in;
      EXPECT_FALSE(MakeSSHExecCmd(o, "c").ok());
    }
  }
  // What bash makes of the quoted words is what was written.
  auto r = QuoteSSHOptsStr("-o 'a b' \"c'd\" e\\ f $'g\\th'");
  ASSERT_TRUE(r.ok());
  // printf repeats its format for each argument, so the brackets show where bash split the words:
  // a lost quote around "a b" would print [a][b].
  proc::Cmd c("bash", {"bash", "-c", "printf '[%s]' " + *r});
  auto [out, err] = c.CombinedOutput(ctx::Context());
  EXPECT_EQ(out, "[-o][a b][c'd][e f][g\th]");
}

// Case and surrounding spaces do not matter, and i686 maps to amd64. The text is cut at the first
// "|" only, which is why a third field shows up inside the reported machine type.
TEST(DetectGoArch, Table) {
  struct {
    const char* in;
    const char* os;
    const char* arch;
    const char* err;
  } cases[] = {
      {"Darwin|x86_64", "darwin", "amd64", nullptr},
      {"Linux|aarch64", "linux", "arm64", nullptr},
      {" Linux | i686 ", "linux", "amd64", nullptr},
      {"darwin|arm64", "darwin", "arm64", nullptr},
      {"Linux|amd64", "linux", "amd64", nullptr},
      {"FreeBSD|amd64", nullptr, nullptr, "invalid uname OS 'freebsd', skiff only supports OS X (darwin) and linux"},
      {"Linux", nullptr, nullptr, "invalid uname string returned"},
      {"Linux|x86_64|extra", nullptr, nullptr,
       "invalid uname machine type 'x86_64|extra', skiff only supports aarch64 (arm64) and x86_64 (amd64)"},
      {"Linux|riscv64", nullptr, nullptr,
       "invalid uname machine type 'riscv64', skiff only supports aarch64 (arm64) and x86_64 (amd64)"},
  };
  for (const auto& c : cases) {
    auto r = DetectGoArch(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->first, c.os);
      EXPECT_EQ(r->second, c.arch);
    }
  }
}

// The packets a sender wrote, read back through a parser.
std::vector<packet::PacketPtr> sentPackets(const std::shared_ptr<packet::RunPacketType>& pk) {
  auto p = proc::Pipe();
  auto sender = packet::MakePacketSender(p->second.get());
  auto parser = packet::MakePacketParser(p->first.get(), false);
  std::vector<packet::PacketPtr> got;
  // Reading starts before anything is sent, so a sender that fills the pipe is not left waiting
  // for a reader.
  std::thread reader([&] {
    for (;;) {
      auto r = parser->MainCh().recv(ctx::Context());
      if (!r.ok() || !r->has_value()) break;
      got.push_back(**r);
    }
  });
  EXPECT_FALSE(SendRunPacketAndRunData(ctx::Context(), *sender, pk));
  // Closing and then waiting lets the queued packets be written before the write end goes away
  // below.
  sender->Close();
  (void)sender->WaitDone(ctx::Context());
  // Dropping the write end gives the parser its end of file, which ends the reader's loop; joining
  // first would wait forever. After the join, got is no longer shared between threads.
  p->second.reset();
  reader.join();
  return got;
}

TEST(SendRunPacketAndRunData, Chunks) {
  auto pk = packet::MakeRunPacket();
  pk->CK = base::CommandKey("a/b");
  pk->Command = "cat";
  packet::RunDataType rd;
  rd.FdNum = 0;
  rd.Data = std::string(10000, 'x');
  rd.DataLen = 10000;
  pk->RunData = {rd};
  auto got = sentPackets(pk);
  // One run packet, three data packets and one dataend: 10000 bytes split into 4096 + 4096 + 1808.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]->GetType(), "run");
  size_t sizes[] = {4096, 4096, 1808};
  for (int i = 0; i < 3; i++) {
    auto d = std::dynamic_pointer_cast<packet::DataPacketType>(got[1 + i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->CK.str(), "a/b");
    EXPECT_EQ(d->FdNum, 0);
    EXPECT_EQ(b64::Decode(d->Data64)->size(), sizes[i]);
    EXPECT_EQ(d->Eof, i == 2);
  }
  EXPECT_EQ(got[4]->GetType(), "dataend");

  pk->RunData.clear();
  got = sentPackets(pk);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetType(), "run");

  // An item without bytes yields no data packet, yet its presence alone still calls for the
  // dataend.
  packet::RunDataType empty;
  pk->RunData = {empty};
  got = sentPackets(pk);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->GetType(), "dataend");
}

}  // namespace
}  // namespace shexec
