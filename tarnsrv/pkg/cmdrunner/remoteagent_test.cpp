// The remote commands against a connection whose real local agent runs: "reset" asks it for a
// fresh state, "cr" lists its current state as the default, and a connected remote is not
// archived.
#include <gtest/gtest.h>

#include "tarnsrv/pkg/cmdrunner/remotecmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/states.h"
#include "tests/fixtures/agenttest.h"

namespace cmdrunner {
namespace {

class RemoteAgentCmdTest : public testfix::LocalAgentTest {
 protected:
  CmdResult run(const std::string& metaCmd, const std::string& subCmd, std::vector<std::string> args = {},
                std::map<std::string, std::string> kwargs = {}) {
    auto pk = Packet(subCmd.empty() ? metaCmd : metaCmd + ":" + subCmd, std::move(args), std::move(kwargs));
    pk.Interactive = true;
    return HandleCommand(c_, pk);
  }
  std::string name() { return p_->GetRemoteCopy().RemoteAlias; }
};

TEST_F(RemoteAgentCmdTest, ResetStoresFreshStateForScreen) {
  // Before: the connection's state is listed as the default, the screen has no instance.
  CmdResult r = run("cr", "");
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto upd = std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
  auto fe = p_->GetDefaultFeState();
  ASSERT_TRUE(fe);
  std::string cwd = fe->count("cwd") ? fe->at("cwd") : "-";
  ASSERT_EQ(upd->Info->InfoLines, std::vector<std::string>{errs::sprintf("%-30s %-50s (default)", name(), cwd)});

  r = run("remote", "reset");
  ASSERT_FALSE(r.Err) << r.Err.message();
  upd = std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
  ASSERT_TRUE(upd && upd->Line && upd->Cmd);
  EXPECT_TRUE(upd->Interactive);
  auto out = sstore::ReadFullPtyOutFile(c_, ss_.ScreenId, upd->Line->LineId);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Data, "reset remote state");
  ASSERT_EQ(upd->Sessions.size(), 1u);
  EXPECT_EQ(upd->Sessions[0]->SessionId, ss_.SessionId);
  ASSERT_TRUE(upd->Sessions[0]->Remotes && upd->Sessions[0]->Remotes->size() == 1u);
  const auto& ri = *(*upd->Sessions[0]->Remotes)[0];
  EXPECT_EQ(ri.RemoteId, p_->GetRemoteId());
  EXPECT_EQ(ri.ScreenId, ss_.ScreenId);
  EXPECT_FALSE(ri.StateBaseHash.empty());
  ASSERT_TRUE(ri.FeState);
  EXPECT_EQ(ri.FeState->at("cwd"), cwd);
  auto stored = sstore::GetRemoteInstance(c_, ss_.SessionId, ss_.ScreenId, {"", p_->GetRemoteId(), ""});
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->StateBaseHash, ri.StateBaseHash);

  // After: the screen's own instance is listed, the default no longer.
  r = run("cr", "");
  ASSERT_FALSE(r.Err) << r.Err.message();
  upd = std::dynamic_pointer_cast<sstore::ModelUpdate>(r.Update);
  EXPECT_EQ(upd->Info->InfoLines, std::vector<std::string>{errs::sprintf("%-30s %-50s", name(), cwd)});

  // A connected remote is not archived.
  r = run("remote", "archive");
  EXPECT_EQ(r.Err.message(), "archiving remote: cannot archive connected remote");
}

}  // namespace
}  // namespace cmdrunner
