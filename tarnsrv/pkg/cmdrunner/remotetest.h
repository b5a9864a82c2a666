// The fixture of the remote commands' tests: the family fixture's store and session, with the
// local remote and one ssh remote "box" stored and registered. The box remote points at a closed
// loopback port, so a connect attempt fails at once and never leaves this machine.
#pragma once


#include "platform/json/json.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/cmdrunner/familytest.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/remotes.h"

namespace cmdrunner_test {

inline std::string JsonOf(const sstore::UpdatePacket& u) {
  json::Writer w;
  u.write_json(w);
  EXPECT_FALSE(w.error());
  return w.take();
}

class RemoteCmdTest : public FamilyTest {
 protected:
  void SetUp() override {
    FamilyTest::SetUp();
    if (HasFatalFailure()) return;
    auto local = sstore::GetLocalRemote(c_);
    ASSERT_TRUE(local.ok() && *local);
    localId_ = (*local)->RemoteId;
    remote::putSkiff(remote::MakeSkiff(**local));
    sstore::RemoteType r;
    r.RemoteId = uuid::NewV4();
    r.RemoteType = sstore::RemoteTypeSsh;
    r.RemoteAlias = "box";
    r.RemoteCanonicalName = "mike@127.0.0.1";
    r.RemoteUser = "mike";
    r.RemoteHost = "127.0.0.1";
    r.ConnectMode = sstore::ConnectModeManual;
    r.SSHOpts = std::make_shared<sstore::SSHOpts>();
    r.SSHOpts->SSHHost = r.RemoteHost;
    r.SSHOpts->SSHUser = "mike";
    r.SSHOpts->SSHPort = 1;
    r.SSHOpts->SSHIdentity = "/keys/box";
    ASSERT_FALSE(sstore::UpsertRemote(c_, &r));
    remote::putSkiff(remote::MakeSkiff(r));
    boxId_ = r.RemoteId;
  }
  void TearDown() override {
    remote::GlobalStore().Tasks.Join();
    remote::ClearRegistryForTests();
    FamilyTest::TearDown();
  }
  // The command with the fixture's session and screen and remoteId as the current remote.
  cmdrunner::CmdResult RunOn(const std::string& remoteId, const std::string& cmd, Args args = {}, Kw kwargs = {}) {
    auto pk = testfix::FeCommand(cmd, std::move(args), std::move(kwargs));
    pk.Interactive = true;
    testfix::SetUI(pk, session_, screen_, remoteId);
    return cmdrunner::HandleCommand(c_, pk);
  }
  // "remote:set" on the box remote (named by the keyword).
  cmdrunner::CmdResult Set(Kw kw) {
    kw["remote"] = boxId_;
    return Run("remote:set", {}, std::move(kw));
  }
  sstore::RemoteType Stored(const std::string& id) {
    auto r = sstore::GetRemoteById(c_, id);
    EXPECT_TRUE(r.ok() && *r);
    return r.ok() && *r ? **r : sstore::RemoteType{};
  }
  std::string localId_, boxId_;
};

}  // namespace cmdrunner_test
