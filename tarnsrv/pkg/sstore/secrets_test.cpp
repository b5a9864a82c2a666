// The two secrets at rest: the ssh password of a remote and the AI token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log/log.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/sstore/storetest.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/envvar.h"

namespace {

using sstore_test::StoreTest;

// Both values are long and distinctive, so finding one in raw file bytes cannot be a chance match.
const char* kPassword = "hunter2-Pa55word";
const char* kToken = "sk-test-TOKEN-0123456789";

// Gives the tests a remote that carries both secrets and the path of the key file in the test's
// home directory. Tests that swap or remove that file must also reset the key cache, or the key in
// memory would go on being used.
class SecretsTest : public StoreTest {
 protected:
  sstore::RemoteType MakeRemote() {
    sstore::RemoteType r;
    r.RemoteId = "r1";
    r.RemoteType = "ssh";
    r.SSHOpts = std::make_shared<sstore::SSHOpts>();
    r.SSHOpts->SSHHost = "host";
    r.SSHOpts->SSHPassword = kPassword;
    r.OpenAIOpts = std::make_shared<sstore::OpenAIOptsType>(sstore::OpenAIOptsType{"gpt", kToken, 0, 0});
    return r;
  }
  // The remote r1, or the read's error.
  std::pair<std::shared_ptr<sstore::RemoteType>, errs::Error> ReadRemote() {
    // The lambda returns no error of its own, so a secret that cannot be opened has to reach the
    // caller through the transaction.
    return dbutil::WithTxRtn(ctx::Context(), [](txgate::TxGate* tx) {
      return std::pair(dbutil::GetMapGen<sstore::RemoteType>(tx, "SELECT * FROM remote WHERE remoteid = ?", "r1"),
                       errs::Error());
    });
  }
  std::string KeyFile() { return home_ + "/" + dbutil::SecretKeyFileName; }
};

TEST_F(SecretsTest, RoundTripKeepsNeitherSecretInTheClear) {
  sstore::RemoteType r = MakeRemote();
  sqldb::Row m = r.ToMap();
  // The caller's records are not touched by writing them.
  EXPECT_EQ(r.SSHOpts->SSHPassword, kPassword);
  EXPECT_EQ(r.OpenAIOpts->APIToken, kToken);
  std::string sshopts = std::get<std::string>(*m.find("sshopts"));
  EXPECT_EQ(sshopts.find(kPassword), std::string::npos) << sshopts;
  // The prefix marks a protected value. Text without it is taken as clear, which the test of older
  // databases relies on.
  EXPECT_NE(sshopts.find("\"sshpassword\":\"tarnsec1:"), std::string::npos) << sshopts;
  ASSERT_FALSE(Insert("remote", m));

  sstore::ClientData cd;
  cd.ClientId = "c1";
  cd.OpenAIOpts = std::make_shared<sstore::OpenAIOptsType>(sstore::OpenAIOptsType{"gpt", kToken, 10, 1});
  // The client record is written and read through other helpers than the remote, ToDBMap and
  // GetMappable, so both paths are covered.
  ASSERT_FALSE(Insert("client", *dbutil::ToDBMap(cd, false)));

  auto [got, err] = ReadRemote();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SSHOpts->SSHPassword, kPassword);
  EXPECT_EQ(got->OpenAIOpts->APIToken, kToken);
  auto [client, cerr] = dbutil::WithTxRtn(ctx::Context(), [](txgate::TxGate* tx) {
    return std::pair(dbutil::GetMappable<sstore::ClientData>(tx, "SELECT * FROM client"), errs::Error());
  });
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_TRUE(client && client->OpenAIOpts);
  EXPECT_EQ(client->OpenAIOpts->APIToken, kToken);

  // The store is closed before its files are read as raw bytes. The write-ahead log is searched
  // too, because recent rows can sit there and not yet in the main file.
  dbutil::CloseDB();
  for (const char* f : {"/zidirara.db", "/zidirara.db-wal"}) {
    std::string raw = testsupport::ReadFile(home_ + f);
    EXPECT_EQ(raw.find(kPassword), std::string::npos) << f;
    EXPECT_EQ(raw.find(kToken), std::string::npos) << f;
  }
  struct stat st{};
  ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(SecretsTest, ClearValueOfAnOlderDatabaseReadsUnchanged) {
  sstore::RemoteType r;
  r.RemoteId = "r1";
  sqldb::Row m = r.ToMap();
  // Replaces the generated column with JSON that holds the password as plain text, without the
  // prefix.
  m.set("sshopts", std::string(R"({"sshhost":"host","sshuser":"","sshpassword":"old-clear-pass"})"));
  m.set("openaiopts", std::string(R"({"model":"gpt","apitoken":"sk-old"})"));
  ASSERT_FALSE(Insert("remote", m));
  auto [got, err] = ReadRemote();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SSHOpts->SSHPassword, "old-clear-pass");
  EXPECT_EQ(got->OpenAIOpts->APIToken, "sk-old");
  // No key was needed, so none was made.
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

TEST_F(SecretsTest, MissingOrWrongKeyFailsTheReadNamingTheColumn) {
  // Writing the protected values creates the key file that the next steps move away.
  ASSERT_FALSE(Insert("remote", MakeRemote().ToMap()));

  // Missing key file.
  std::filesystem::rename(KeyFile(), KeyFile() + ".saved");
  // Without this the key held in memory would still open the values, and the missing file would go
  // unnoticed.
  dbutil::ResetSecretKeyCache();
  auto [got, err] = ReadRemote();
  EXPECT_FALSE(got);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("column sshopts"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("is missing"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find(kPassword), std::string::npos);
  // A failed read made no key, so the old one still opens the values once it is back.
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));

  // Another key.
  {
    std::ofstream f(KeyFile(), std::ios::binary);
    // 32 bytes is the right length, so the file itself is accepted and the failure comes only when
    // the value is opened.
    f << std::string(32, 'k');
  }
  dbutil::ResetSecretKeyCache();
  std::tie(got, err) = ReadRemote();
  EXPECT_FALSE(got);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("column sshopts"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("is not the key"), std::string::npos) << err.message();

  // A list read fails as a whole rather than leaving the remote out.
  auto [list, lerr] = dbutil::WithTxRtn(ctx::Context(), [](txgate::TxGate* tx) {
    return std::pair(dbutil::SelectMapsGen<sstore::RemoteType>(tx, "SELECT * FROM remote"), errs::Error());
  });
  EXPECT_TRUE(lerr);
  EXPECT_TRUE(list.empty());

  // A damaged key file.
  {
    std::ofstream f(KeyFile(), std::ios::binary | std::ios::trunc);
    // Five bytes in place of 32, which must be reported as damage and not as a wrong key.
    f << "short";
  }
  dbutil::ResetSecretKeyCache();
  std::tie(got, err) = ReadRemote();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("is damaged"), std::string::npos) << err.message();

  // The rename replaces the damaged file with the first key, which must still open the row written
  // at the start.
  std::filesystem::rename(KeyFile() + ".saved", KeyFile());
  dbutil::ResetSecretKeyCache();
  std::tie(got, err) = ReadRemote();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got->SSHOpts->SSHPassword, kPassword);
}

// Processes that make the key at the same moment end up with one key: each protects a value,
// and one key opens both.
TEST_F(SecretsTest, ProcessesCreatingTheKeyAtOnceAgreeOnOne) {
  // The outcome of the race depends on timing, so it is run several times.
  for (int round = 0; round < 5; round++) {
    std::filesystem::remove(KeyFile());
    // Done before the forks, so no child inherits a key in memory and each must make or read the
    // file.
    dbutil::ResetSecretKeyCache();
    // Nothing is ever written to this pipe. The children block reading it, and closing the last
    // write end releases them all together.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::pair<pid_t, int>> kids;
    for (int i = 0; i < 4; i++) {
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child's own copy of the write end must go, or its read below would never see the end
        // of the pipe.
        close(go[1]);
        close(out[0]);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(3);  // wait for the start signal (the pipe's end)
        auto p = dbutil::ProtectSecret("value-" + std::to_string(i));
        // The exit codes tell the failing step: 3 for the start signal, 2 for protecting the
        // value, 4 for handing it over.
        if (!p.ok()) _exit(2);
        const std::string& s = p.value();
        if (write(out[1], s.data(), s.size()) != static_cast<ssize_t>(s.size())) _exit(4);
        // Leaves without running the exit handlers and stream flushes inherited from the test
        // process.
        _exit(0);
      }
      // With the parent's copy closed, the read loop below ends when the child exits. Closing it
      // before the next fork also keeps later children from holding it open.
      close(out[1]);
      kids.emplace_back(pid, out[0]);
    }
    close(go[0]);
    close(go[1]);  // start them all
    for (size_t i = 0; i < kids.size(); i++) {
      std::string got;
      char buf[512];
      ssize_t n;
      while ((n = read(kids[i].second, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      close(kids[i].second);
      int status = 0;
      // The pipe is read to its end before this wait, so a child cannot be stuck on a full pipe
      // while the parent waits for it.
      ASSERT_EQ(waitpid(kids[i].first, &status, 0), kids[i].first);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // The parent made no key in this round, so it takes the one the children left on disk, and
      // that one has to open all four values.
      auto clear = dbutil::RevealSecret(got);
      ASSERT_TRUE(clear.ok()) << clear.error().message();
      EXPECT_EQ(*clear, "value-" + std::to_string(i));
    }
    // No temporary key file is left behind.
    int files = 0;
    // Matching by prefix counts the key file and anything named after it with a suffix, so a count
    // of 1 means the key file alone.
    for (const auto& e : std::filesystem::directory_iterator(home_))
      if (e.path().filename().string().starts_with(dbutil::SecretKeyFileName)) files++;
    EXPECT_EQ(files, 1);
  }
}

// Column writers and readers used by the settings operations protect and open secrets too.
TEST_F(SecretsTest, ColumnCodecsProtectSecrets) {
  sstore::OpenAIOptsType opts{"gpt", kToken, 0, 0};
  std::string text = dbutil::QuickJson(opts);
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_EQ(opts.APIToken, kToken);
  auto ptr = std::make_shared<sstore::SSHOpts>();
  ptr->SSHPassword = kPassword;
  // The overload for a shared pointer has to protect a copy as well; the next check shows the
  // caller's record is unchanged.
  EXPECT_EQ(dbutil::QuickJson(ptr).find(kPassword), std::string::npos);
  EXPECT_EQ(ptr->SSHPassword, kPassword);

  sstore::OpenAIOptsType back;
  dbutil::QuickSetJson(back, sqldb::Row{{"openaiopts", text}}, "openaiopts");
  EXPECT_EQ(back.APIToken, kToken);

  // Without the key the value is not handed out; the failure is logged without it.
  std::filesystem::remove(KeyFile());
  dbutil::ResetSecretKeyCache();
  std::vector<std::string> lines;
  // The sink refers to the local list, so it is taken off again before the test ends.
  tlog::SetSink([&](const std::string& l) { lines.push_back(l); });
  sstore::OpenAIOptsType lost;
  dbutil::QuickSetJson(lost, sqldb::Row{{"openaiopts", text}}, "openaiopts");
  tlog::SetSink({});
  // Only the secret field is blanked; the other fields of the column are still read.
  EXPECT_EQ(lost.Model, "gpt");
  EXPECT_EQ(lost.APIToken, "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[error] cannot read the secret in column openaiopts: "), std::string::npos) << lines[0];
}

// Uses no store fixture, so it sets up a home directory of its own. The cache is reset after the
// home is set, to drop a key left by an earlier test, and again at the end so this key does not
// reach later ones.
TEST(Secrets, EachValueGetsItsOwnNonce) {
  testsupport::TempDir tmp("tarn-secret-test");
  testsupport::EnvVar home("ZIDIRARA_HOME", tmp.str());
  dbutil::ResetSecretKeyCache();
  auto a = dbutil::ProtectSecret("same");
  auto b = dbutil::ProtectSecret("same");
  ASSERT_TRUE(a.ok() && b.ok());
  // Equal inputs give different stored texts, so stored values do not show which secrets are the
  // same.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*dbutil::RevealSecret(*a), "same");
  // The prefix claims a protected value but the rest cannot be decoded. This must be an error, not
  // clear text handed back.
  auto bad = dbutil::RevealSecret(std::string(dbutil::SecretPrefix) + "!!!");
  EXPECT_FALSE(bad.ok());
  dbutil::ResetSecretKeyCache();
}

}  // namespace
