// Bounded file reads through the real local agent, and what becomes of a stream its reader let go.
#include "tarnsrv/pkg/remote/readfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/uuid/uuid.h"
#include "tests/fixtures/agenttest.h"
#include "tests/support/files.h"
#include "tests/support/poll.h"
#include "tests/support/procs.h"
#include "tests/support/tempdir.h"

namespace remote {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Fail = RemoteFileRead::Fail;

// The agent process of the connection: the descendant of the started command that runs the
// agent binary.
int agentPid(int root) {
  std::vector<int> todo{root};
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string().starts_with("skiff"))
      return pid;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename();
      if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::string stat = testsupport::ReadFile(e.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) todo.push_back(std::stoi(name));
    }
  }
  return 0;
}

class ReadRemoteFileTest : public testfix::LocalAgentTest {
 protected:
  testsupport::TempDir tmp_{"readfile"};
  std::string dir_ = tmp_.str();
};

TEST_F(ReadRemoteFileTest, BoundsAndAnswers) {
  testsupport::WriteFile(dir_ + "/f", std::string(300000, 'x'));
  fs::create_directories(dir_ + "/sub");
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  struct Case {
    std::string path;
    int64_t max;
    Fail fail;
    size_t bytes;
  };
  const std::vector<Case> cases = {
      {dir_ + "/f", 300000, Fail::None, 300000},
      {dir_ + "/f", 299999, Fail::TooLarge, 0},
      {dir_ + "/missing", 0, Fail::None, 0},
      {dir_ + "/sub", 0, Fail::None, 0},
      {"relative", 10, Fail::ErrorText, 0},
      // Reads give more than the size says: the one byte past it shows the difference.
      {"/proc/self/status", 1 << 20, Fail::Changed, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = ReadRemoteFile(c, *p_, tc.path, tc.max);
    EXPECT_EQ(static_cast<int>(r.fail), static_cast<int>(tc.fail)) << r.detail << r.cause.message();
    EXPECT_EQ(r.data.size(), tc.bytes);
  }
}

TEST_F(ReadRemoteFileTest, AStreamLetGoIsDroppedQuietly) {
  auto agent = p_->GetConnectedAgent();
  ASSERT_TRUE(agent && agent->Cmd);
  int root = agent->Cmd->Pid();
  int pid = agentPid(root);
  ASSERT_GT(pid, 0);
  std::string big = dir_ + "/big";
  testsupport::WriteFile(big, "");
  fs::resize_file(big, 1u << 30);
  const int64_t before = testsupport::BytesWritten(pid);
  ASSERT_GE(before, 0);

  // A reader takes the first answer of a 1 MiB range and lets go of the rest.
  const int64_t rangeLen = 1 << 20;
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), 60s);
  {
    auto spk = packet::MakeStreamFilePacket();
    spk->ReqId = uuid::NewV4();
    spk->Path = big;
    spk->ByteRange = std::vector<int64_t>{0, rangeLen};
    auto iter = p_->PacketRpcIter(c, spk);
    ASSERT_TRUE(iter.ok());
    auto first = iter->Next(c);
    ASSERT_TRUE(first.ok() && *first);
  }
  // The agent sends the range (as Base64, a third larger) and nothing more of the file.
  ASSERT_TRUE(testsupport::PollUntil([&] { return testsupport::BytesWritten(pid) - before >= rangeLen * 4 / 3; }));
  // Its pieces came before this answer, and the connection went on serving through them.
  testsupport::WriteFile(dir_ + "/small", "small");
  auto r = ReadRemoteFile(c, *p_, dir_ + "/small", 100);
  EXPECT_EQ(static_cast<int>(r.fail), static_cast<int>(Fail::None)) << r.detail << r.cause.message();
  EXPECT_EQ(r.data, "small");
  EXPECT_LT(testsupport::BytesWritten(pid) - before, rangeLen * 4 / 3 + 64 * 1024);
  // None of the late pieces reached the remote's console.
  auto [pos, console] = ReadRemotePty(ctx::Context(), p_->GetRemoteId());
  EXPECT_EQ(console.find("filedata"), std::string::npos) << console.substr(0, 300);
}

}  // namespace
}  // namespace remote
