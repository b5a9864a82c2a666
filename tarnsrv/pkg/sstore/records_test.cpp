/*
 * Checks how the store's records turn into JSON text and database rows and back, and how the small
 * helpers on remotes, commands, shell state and client data behave. Plain tests work on values in
 * memory, while those built on StoreTest insert rows, read them back through dbutil inside a
 * transaction and inspect the results after it ends. Expected JSON is compared as exact text, so
 * key order and the leaving out of unset keys are part of what is pinned down. A change to a
 * record's members therefore tends to need matching changes in its JSON text, its column list and
 * its round trip.
 */
#include "tarnsrv/pkg/sstore/records.h"

#include <gtest/gtest.h>

#include <set>

#include "tarnsrv/pkg/sstore/storetest.h"

namespace {

using sstore_test::StoreTest;

// Decodes into a default-built T, so a key missing from the text leaves its member at the starting
// value. That is why {"numcommands":0} is enough to produce a whole telemetry record of zeros.
template <class T>
T FromJson(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << v.error().message();
  T rec;
  errs::Error e = json::Decode(*v, rec);
  // An errs::Error tests true when it holds an error, so EXPECT_FALSE is the success check here
  // and in the tests below.
  EXPECT_FALSE(e) << e.message();
  return rec;
}

// Returning a set makes the comparison ignore column order; a missing or an extra column still
// shows up as a difference.
std::set<std::string> ColumnsOf(const sqldb::Row& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// Cuts a column list at each comma followed by one space. The separator must be exactly that, or
// two names would stay joined as one entry and match no column.
std::set<std::string> Split(std::string_view s) {
  std::set<std::string> out;
  size_t start = 0;
  // For "a, b" the first pass stores "a" and moves start to 3; the second finds no separator,
  // stores "b" and sets start to 6, past the size of 4, which ends the loop. Empty text yields one
  // empty name.
  while (start <= s.size()) {
    size_t end = s.find(", ", start);
    if (end == std::string_view::npos) end = s.size();
    out.insert(std::string(s.substr(start, end - start)));
    start = end + 2;
  }
  return out;
}

// Each record's JSON text, and the same text again after reading it back.
TEST(RecordJson, GoldenTextsReadBack) {
  sstore::ScreenType sc;
  sc.SessionId = "s1";
  sc.ScreenId = "sc1";
  sc.Name = "main";
  sc.ScreenIdx = 1;
  sc.ShareMode = "local";
  // The three values are owner id, remote id and name, in that order, as the "curremote" object in
  // the expected text shows.
  sc.CurRemote = {"", "r1", "*x"};
  sc.NextLineNum = 1;
  sc.FocusType = "input";

  sstore::CmdType cmd;
  cmd.ScreenId = "sc1";
  cmd.LineId = "l1";
  cmd.Remote.RemoteId = "r1";
  cmd.CmdStr = "ls";
  cmd.RawCmdStr = "ls";
  // The list of diff hashes is left absent, which prints as null. A present but empty list would
  // print as [], the form seen after a trip through the database.
  cmd.StatePtr.BaseHash = "b1";
  // Rows, columns, the flexible-rows flag and the maximum pty size. OrigTermOpts stays untouched,
  // so its text shows that a false flag and a zero size are left out while zero rows and columns
  // are still written.
  cmd.TermOpts = {24, 80, true, 1024};
  cmd.Status = "running";

  sstore::LineType line;
  line.ScreenId = "sc1";
  line.LineId = "l1";
  line.Ts = 5;
  line.LineNum = 1;
  line.LineType = "cmd";
  // This constant prints as -1. A line whose height was not set has no "contentheight" key at all,
  // as the database test further down shows.
  line.ContentHeight = sstore::LineNoHeight;
  line.Star = true;

  sstore::SessionType sess;
  sess.SessionId = "s1";
  sess.Name = "workspace-1";
  sess.ShareMode = "local";

  sstore::HistoryItemType hist;
  hist.HistoryId = "h1";
  hist.CmdStr = "ls";

  sstore::BookmarkType bm;
  bm.BookmarkId = "b1";
  bm.CmdStr = "ls";

  sstore::RemoteType rem;
  rem.RemoteId = "r1";
  rem.RemoteType = "ssh";
  rem.RemoteCanonicalName = "me@host";
  // The options sit behind a shared pointer. RemoteOpts is left null, and its key is then still
  // written, with the value null.
  rem.SSHOpts = std::make_shared<sstore::SSHOpts>();
  rem.SSHOpts->SSHHost = "host";
  rem.SSHOpts->SSHPort = 2222;

  sstore::ClientData cd;
  cd.ClientId = "c1";
  cd.UserPrivateKeyBytes = {1, 2};
  cd.CmdStoreType = "screen";

  // got is the first encoding, want the literal text, and again the encoding of a record decoded
  // from JSON. A member that is written but not read back would fall to its default and make again
  // differ from want.
  struct Case {
    std::string got;
    std::string want;
    std::string again;
  };
  std::vector<Case> cases = {
      {sstore::ToJson(sc),
       R"({"sessionid":"s1","screenid":"sc1","name":"main","screenidx":1,"screenopts":{},"ownerid":"","sharemode":"local",)"
       R"("curremote":{"ownerid":"","remoteid":"r1","name":"*x"},"nextlinenum":1,"selectedline":0,"anchor":{},)"
       R"("focustype":"input"})",
       sstore::ToJson(FromJson<sstore::ScreenType>(sstore::ToJson(sc)))},
      {sstore::ToJson(cmd),
       R"({"screenid":"sc1","lineid":"l1","remote":{"ownerid":"","remoteid":"r1","name":""},"cmdstr":"ls",)"
       R"("rawcmdstr":"ls","festate":null,"state":{"BaseHash":"b1","DiffHashArr":null},)"
       R"("termopts":{"rows":24,"cols":80,"flexrows":true,"maxptysize":1024},"origtermopts":{"rows":0,"cols":0},)"
       R"("status":"running","cmdpid":0,"remotepid":0,"donets":0,"exitcode":0,"durationms":0,)"
       R"("rtnstateptr":{"BaseHash":"","DiffHashArr":null}})",
       sstore::ToJson(FromJson<sstore::CmdType>(sstore::ToJson(cmd)))},
      {sstore::ToJson(line),
       R"({"screenid":"sc1","userid":"","lineid":"l1","ts":5,"linenum":1,"linelocal":false,"linetype":"cmd",)"
       R"("linestate":null,"contentheight":-1,"star":true})",
       sstore::ToJson(FromJson<sstore::LineType>(sstore::ToJson(line)))},
      {sstore::ToJson(sess),
       R"({"sessionid":"s1","name":"workspace-1","sessionidx":0,"activescreenid":"","sharemode":"local",)"
       R"("notifynum":0,"remotes":null})",
       sstore::ToJson(FromJson<sstore::SessionType>(sstore::ToJson(sess)))},
      {sstore::ToJson(hist),
       R"({"historyid":"h1","ts":0,"userid":"","sessionid":"","screenid":"","lineid":"","haderror":false,)"
       R"("cmdstr":"ls","remote":{"ownerid":"","remoteid":"","name":""},"ismetacmd":false,"remove":false,)"
       R"("historynum":"","linenum":0})",
       sstore::ToJson(FromJson<sstore::HistoryItemType>(sstore::ToJson(hist)))},
      {sstore::ToJson(bm), R"({"bookmarkid":"b1","createdts":0,"cmdstr":"ls","tags":null,"description":"","orderidx":0})",
       sstore::ToJson(FromJson<sstore::BookmarkType>(sstore::ToJson(bm)))},
      {sstore::ToJson(rem),
       R"({"remoteid":"r1","remotetype":"ssh","remotealias":"","remotecanonicalname":"me@host","remoteopts":null,)"
       R"("lastconnectts":0,"remoteidx":0,"archived":false,"local":false,"remoteuser":"","remotehost":"",)"
       R"("connectmode":"","autoinstall":false,"sshopts":{"sshhost":"host","sshuser":"","sshport":2222},)"
       R"("statevars":null})",
       sstore::ToJson(FromJson<sstore::RemoteType>(sstore::ToJson(rem)))},
      // Key bytes and parsed keys have no JSON form; a missing AI record is left out.
      {sstore::ToJson(cd),
       R"({"clientid":"c1","userid":"","activesessionid":"","winsize":{"width":0,"height":0,"top":0,"left":0},)"
       R"("clientopts":{},"feopts":{},"cmdstoretype":"screen","dbversion":0})",
       sstore::ToJson(FromJson<sstore::ClientData>(sstore::ToJson(cd)))},
      {sstore::ToJson(sstore::TelemetryData{}),
       R"({"numcommands":0,"activeminutes":0,"fgminutes":0,"openminutes":0,"numconns":0})",
       sstore::ToJson(FromJson<sstore::TelemetryData>(R"({"numcommands":0})"))},
      {sstore::ToJson(sstore::OpenAIPromptMessageType{"user", "hi <b>", ""}),
       R"({"role":"user","content":"hi \u003cb\u003e"})",
       sstore::ToJson(FromJson<sstore::OpenAIPromptMessageType>(R"({"role":"user","content":"hi <b>"})"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.again, c.want);
  }

  // Removal markers: only ids and "remove"; a history item always carries "remove".
  sstore::BookmarkType bmDel;
  bmDel.BookmarkId = "b1";
  bmDel.Remove = true;
  // For a bookmark the "remove" key appears when the flag is set; the bookmark in the table above,
  // with the flag unset, has no such key.
  EXPECT_EQ(sstore::ToJson(bmDel), R"({"bookmarkid":"b1","createdts":0,"cmdstr":"","tags":null,"description":"","orderidx":0,"remove":true})");
  sstore::RemoteInstance ri;
  ri.RIId = "ri1";
  ri.Remove = true;
  // The hash has a column in the remote instance's row but no key in its JSON, so this value must
  // not show up in the text below.
  ri.StateBaseHash = "never-sent";
  EXPECT_EQ(sstore::ToJson(ri),
            R"({"riid":"ri1","name":"","sessionid":"","screenid":"","remoteownerid":"","remoteid":"","festate":null,"remove":true})");
}

// ToMap gives exactly the columns of each table, the ones of the Part's codec lists.
TEST(RecordRows, ColumnsOfEachRecord) {
  // Default-built records are enough for these checks, because ToMap lists a column even when its
  // member is empty, zero or null.
  EXPECT_EQ(ColumnsOf(sstore::RemoteType{}.ToMap()),
            Split("remoteid, remotetype, remotealias, remotecanonicalname, remoteuser, remotehost, connectmode, "
                  "autoinstall, sshopts, remoteopts, lastconnectts, archived, remoteidx, local, statevars, openaiopts"));
  EXPECT_EQ(ColumnsOf(sstore::RemoteInstance{}.ToMap()),
            Split("riid, name, sessionid, screenid, remoteownerid, remoteid, festate, statebasehash, statediffhasharr"));
  EXPECT_EQ(ColumnsOf(sstore::StateDiff{}.ToMap()), Split("diffhash, ts, basehash, diffhasharr, data"));
  // The nested current remote has no column of its own: it is spread over curremoteownerid,
  // curremoteid and curremotename.
  EXPECT_EQ(ColumnsOf(sstore::ScreenType{}.ToMap()),
            Split("sessionid, screenid, name, screenidx, screenopts, ownerid, sharemode, webshareopts, "
                  "curremoteownerid, curremoteid, curremotename, nextlinenum, selectedline, anchor, focustype, "
                  "archived, archivedts"));
  // Three nested values are flattened here: the remote into three columns, the state pointer into
  // statebasehash and statediffhasharr, and the return state pointer into rtnbasehash and
  // rtndiffhasharr.
  EXPECT_EQ(ColumnsOf(sstore::CmdType{}.ToMap()),
            Split("screenid, lineid, remoteownerid, remoteid, remotename, cmdstr, rawcmdstr, festate, statebasehash, "
                  "statediffhasharr, termopts, origtermopts, status, cmdpid, remotepid, donets, exitcode, durationms, "
                  "runout, rtnstate, rtnbasehash, rtndiffhasharr"));
  // "historynum" and "remove" exist in the JSON text but have no column. A query that wants a
  // history number has to select it under that name, as the database test does.
  EXPECT_EQ(ColumnsOf(sstore::HistoryItemType{}.ToMap()),
            Split("historyid, ts, userid, sessionid, screenid, lineid, linenum, haderror, cmdstr, remoteownerid, "
                  "remoteid, remotename, ismetacmd, incognito"));
  // The order index and the removal flag of a bookmark are likewise absent from its row.
  EXPECT_EQ(ColumnsOf(sstore::BookmarkType{}.ToMap()), Split("bookmarkid, createdts, cmdstr, alias, description, tags"));
  // Lines, client data and screen lines get their rows from dbutil::ToDBMap instead of a ToMap of
  // their own, and are read back with GetMappable instead of GetMapGen.
  EXPECT_EQ(ColumnsOf(*dbutil::ToDBMap(sstore::LineType{}, false)),
            Split("screenid, userid, lineid, ts, linenum, linenumtemp, linelocal, linetype, linestate, renderer, "
                  "text, ephemeral, contentheight, star, archived"));
  // "dbversion" is part of the client's JSON but not of its row, while the two key byte columns
  // are in the row but not in the JSON.
  EXPECT_EQ(ColumnsOf(*dbutil::ToDBMap(sstore::ClientData{}, false)),
            Split("clientid, userid, userprivatekeybytes, userpublickeybytes, activesessionid, winsize, clientopts, "
                  "feopts, cmdstoretype, openaiopts"));
  EXPECT_EQ(ColumnsOf(*dbutil::ToDBMap(sstore::ScreenLinesType{}, false)), Split("screenid"));

  // Absent records, lists and maps in their columns.
  sqldb::Row m = sstore::ScreenType{}.ToMap();
  // An absent web share record is stored as the four-letter text null, not as an SQL NULL.
  // std::get throws if the column holds anything but text, so the type is checked along with the
  // value.
  EXPECT_EQ(std::get<std::string>(*m.find("webshareopts")), "null");
  EXPECT_EQ(std::get<std::string>(*m.find("screenopts")), "{}");
  sqldb::Row c = sstore::CmdType{}.ToMap();
  // In a row, absent lists become [] and an absent map becomes {}, where the JSON text of the same
  // record says null.
  EXPECT_EQ(std::get<std::string>(*c.find("runout")), "[]");
  EXPECT_EQ(std::get<std::string>(*c.find("rtndiffhasharr")), "[]");
  EXPECT_EQ(std::get<std::string>(*c.find("festate")), "{}");
  sqldb::Row r = sstore::RemoteType{}.ToMap();
  // A null options pointer is stored as an empty object, so the json_set calls in UpdateRemote
  // have an object to put their key into.
  EXPECT_EQ(std::get<std::string>(*r.find("sshopts")), "{}");
  EXPECT_EQ(std::get<std::string>(*r.find("statevars")), "{}");
}

// Fills records with values that need nested encoding, stores them, and compares what comes back
// with the JSON text of the originals or with a literal.
TEST_F(StoreTest, RowRoundTripsThroughTheDatabase) {
  sstore::ScreenType sc;
  sc.SessionId = "s1";
  sc.ScreenId = "sc1";
  sc.Name = "main";
  sc.CurRemote = {"o1", "r1", "*x"};
  sc.ScreenOpts.TabColor = "green";
  sc.Anchor.AnchorLine = 3;
  sc.Archived = true;

  sstore::CmdType cmd;
  cmd.ScreenId = "sc1";
  cmd.LineId = "l1";
  cmd.Remote = {"", "r1", "main"};
  // Both hashes go into a single text column as a JSON array and must come back in the same order.
  cmd.StatePtr = {"b1", std::vector<std::string>{"d1", "d2"}};
  cmd.TermOpts = {24, 80, true, 0};
  cmd.OrigTermOpts = {24, 80, false, 0};
  cmd.Status = "done";
  cmd.ExitCode = 2;
  // RunOut holds packets of differing kinds by shared pointer. Reading the column back has to pick
  // the concrete packet type from the "type" field of the stored text.
  auto cerr = std::make_shared<packet::CmdErrorPacketType>();
  // The key made from these two parts is written as "sc1/l1" in the packet's JSON.
  cerr->CK = base::MakeCommandKey("sc1", "l1");
  cerr->Error = "it failed";
  cmd.RunOut.push_back(cerr);

  // A command with neither state nor output, to see what a row of defaults reads back as.
  sstore::CmdType bare;
  bare.ScreenId = "sc1";
  bare.LineId = "l2";
  bare.Status = "running";

  sstore::HistoryItemType hist;
  hist.HistoryId = "h1";
  hist.LineId = "3b8b22c5-34a3-4e55-a1b8-4a2df81f4e0f";
  hist.Remote = {"", "r1", ""};
  hist.IsMetaCmd = true;
  hist.LineNum = 7;

  sstore::BookmarkType bm;
  bm.BookmarkId = "b1";
  bm.CmdStr = "ls";
  bm.Tags = std::vector<std::string>{"x"};

  sstore::LineType line;
  line.ScreenId = "sc1";
  line.LineId = "l1";
  line.LineType = "cmd";
  line.LineState = std::map<std::string, boost::json::value>{{"prompt", boost::json::value("$")}};
  line.Star = true;

  // Later steps rely on these rows, so a failed insert ends the test at once instead of causing a
  // string of confusing mismatches.
  ASSERT_FALSE(Insert("screen", sc.ToMap()));
  ASSERT_FALSE(Insert("cmd", cmd.ToMap()));
  ASSERT_FALSE(Insert("cmd", bare.ToMap()));
  ASSERT_FALSE(Insert("history", hist.ToMap()));
  ASSERT_FALSE(Insert("bookmark", bm.ToMap()));
  ASSERT_FALSE(Insert("line", *dbutil::ToDBMap(line, false)));

  // Declared outside the lambda and filled by reference, so the records can be inspected once the
  // transaction is over.
  std::shared_ptr<sstore::ScreenType> sc2;
  std::shared_ptr<sstore::CmdType> cmd2, bare2;
  std::shared_ptr<sstore::HistoryItemType> hist2;
  std::vector<std::shared_ptr<sstore::BookmarkType>> bms;
  std::shared_ptr<sstore::LineType> line2;
  errs::Error err = dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
    sc2 = dbutil::GetMapGen<sstore::ScreenType>(tx, "SELECT * FROM screen WHERE screenid = ?", "sc1");
    cmd2 = dbutil::GetMapGen<sstore::CmdType>(tx, "SELECT * FROM cmd WHERE lineid = ?", "l1");
    bare2 = dbutil::GetMapGen<sstore::CmdType>(tx, "SELECT * FROM cmd WHERE lineid = ?", "l2");
    // The history table has no such column, so the query supplies the number as text under the
    // name the record looks for; it ends up as "historynum":"12".
    hist2 = dbutil::GetMapGen<sstore::HistoryItemType>(tx, "SELECT *, '12' AS historynum FROM history");
    bms = dbutil::SelectMapsGen<sstore::BookmarkType>(tx, "SELECT * FROM bookmark");
    line2 = dbutil::GetMappable<sstore::LineType>(tx, "SELECT * FROM line");
    return errs::Error();
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(sc2 && cmd2 && bare2 && hist2 && line2);
  ASSERT_EQ(bms.size(), 1u);

  // Comparing JSON texts covers the members that have a key. Anything kept out of the JSON needs a
  // check of its own.
  EXPECT_EQ(sstore::ToJson(*sc2), sstore::ToJson(sc));
  EXPECT_EQ(sstore::ToJson(*hist2), R"({"historyid":"h1","ts":0,"userid":"","sessionid":"","screenid":"",)"
                                    R"("lineid":"3b8b22c5-34a3-4e55-a1b8-4a2df81f4e0f","haderror":false,"cmdstr":"",)"
                                    R"("remote":{"ownerid":"","remoteid":"r1","name":""},"ismetacmd":true,)"
                                    R"("remove":false,"historynum":"12","linenum":7})");
  EXPECT_EQ(sstore::ToJson(*bms[0]), sstore::ToJson(bm));
  EXPECT_EQ(sstore::ToJson(*line2),
            R"({"screenid":"sc1","userid":"","lineid":"l1","ts":0,"linenum":0,"linelocal":false,"linetype":"cmd",)"
            R"("linestate":{"prompt":"$"},"star":true})");
  // Read back, the absent map and lists of a new command are present and empty.
  EXPECT_EQ(sstore::ToJson(*cmd2),
            R"({"screenid":"sc1","lineid":"l1","remote":{"ownerid":"","remoteid":"r1","name":"main"},"cmdstr":"",)"
            R"("rawcmdstr":"","festate":{},"state":{"BaseHash":"b1","DiffHashArr":["d1","d2"]},)"
            R"("termopts":{"rows":24,"cols":80,"flexrows":true},"origtermopts":{"rows":24,"cols":80},)"
            R"("status":"done","cmdpid":0,"remotepid":0,"donets":0,"exitcode":2,"durationms":0,)"
            R"("runout":[{"type":"cmderror","ck":"sc1/l1","error":"it failed"}],)"
            R"("rtnstateptr":{"BaseHash":"","DiffHashArr":[]}})");
  EXPECT_EQ(sstore::ToJson(bare2->RtnStatePtr), R"({"BaseHash":"","DiffHashArr":[]})");
  EXPECT_TRUE(bare2->RunOut.empty());
  // The size is asserted first because the next check indexes element 0.
  ASSERT_EQ(cmd2->RunOut.size(), 1u);
  EXPECT_EQ(cmd2->RunOut[0]->GetType(), "cmderror");

  // An older row holding "{}" as run output, and an element of an unknown type.
  ASSERT_FALSE(dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
    // An object where a list is expected must read as no output, not as an error that would make
    // the command unreadable.
    tx->Exec("UPDATE cmd SET runout = '{}' WHERE lineid = 'l2'");
    // The element of unknown type comes first, so the test also shows that reading goes on past it
    // to the valid one.
    tx->Exec(R"(UPDATE cmd SET runout = '[{"type":"nosuch"},{"type":"cmderror","ck":"a/b","error":"e"}]' WHERE lineid = 'l1')");
    bare2 = dbutil::GetMapGen<sstore::CmdType>(tx, "SELECT * FROM cmd WHERE lineid = ?", "l2");
    cmd2 = dbutil::GetMapGen<sstore::CmdType>(tx, "SELECT * FROM cmd WHERE lineid = ?", "l1");
    return errs::Error();
  }));
  EXPECT_TRUE(bare2->RunOut.empty());
  // Two elements were stored and one is left: the unknown type is dropped without failing the
  // read.
  ASSERT_EQ(cmd2->RunOut.size(), 1u);
}

TEST_F(StoreTest, RemoteReadsBackWithPresentOptionsAndClientWithoutUnsetOnes) {
  sstore::RemoteType rem;
  rem.RemoteId = "r1";
  rem.RemoteType = "ssh";
  ASSERT_FALSE(Insert("remote", rem.ToMap()));
  sstore::ClientData cd;
  cd.ClientId = "c1";
  // A zero byte and a byte above 127 would be lost or changed if the key went through text
  // handling, so both must survive the trip.
  cd.UserPublicKeyBytes = {0, 1, 255};
  ASSERT_FALSE(Insert("client", *dbutil::ToDBMap(cd, false)));
  ASSERT_FALSE(dbutil::WithTx(ctx::Context(), [](txgate::TxGate* tx) {
    // Empty text is not valid JSON, yet the client must still load, with its options at their
    // defaults.
    tx->Exec("UPDATE client SET clientopts = ''");
    return errs::Error();
  }));

  std::shared_ptr<sstore::RemoteType> r2;
  std::shared_ptr<sstore::ClientData> c2;
  ASSERT_FALSE(dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
    r2 = dbutil::GetMapGen<sstore::RemoteType>(tx, "SELECT * FROM remote");
    c2 = dbutil::GetMappable<sstore::ClientData>(tx, "SELECT * FROM client");
    return errs::Error();
  }));
  ASSERT_TRUE(r2 && c2);
  // None of these four was set on rem. All come back as present, empty values because absent ones
  // were stored as empty objects, unlike the client's AI options checked below.
  ASSERT_TRUE(r2->SSHOpts && r2->RemoteOpts && r2->OpenAIOpts && r2->StateVars);
  // A zero port is left out of the text, while host and user are written even when empty.
  EXPECT_EQ(sstore::ToJson(*r2->SSHOpts), R"({"sshhost":"","sshuser":""})");
  EXPECT_EQ(c2->ClientOpts, sstore::ClientOptsType{});
  EXPECT_EQ(c2->UserPublicKeyBytes, cd.UserPublicKeyBytes);
  // The client's AI options were never set: none, in the record and in what is sent of it.
  EXPECT_FALSE(c2->OpenAIOpts);
  EXPECT_EQ(sstore::ToJson(*sstore::Clean(c2)).find("openaiopts"), std::string::npos);
}

// Damaged or hostile column contents: the record is still read, each bad column leaving its
// member as it was; only a damaged protected secret fails the read.
TEST_F(StoreTest, HostileColumnsAreSkipped) {
  // Balanced brackets nested 100000 deep. A parser that recursed for each level without a limit
  // would run out of stack here instead of rejecting the column.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string sshopts;
    std::string statevars;
    bool fails;
  };
  // The cases cover empty text, null, values of the wrong kind, a quoted port where a number
  // belongs, a cut-off object and extreme nesting. The last two hold a password that carries the
  // protected prefix but cannot be unprotected, and those must fail.
  for (const auto& c : std::vector<Case>{{"", "", false},
                                         {"null", "null", false},
                                         {"[1,2]", "7", false},
                                         {R"({"sshport":"22","sshhost":"h"})", R"({"a":1})", false},
                                         {R"({"sshhost":"h")", "{", false},
                                         {deep, deep, false},
                                         {R"({"sshpassword":"tarnsec1:AAAA"})", "{}", true},
                                         {R"({"sshpassword":"tarnsec1:***"})", "{}", true}}) {
    ASSERT_FALSE(dbutil::WithTx(ctx::Context(), [&](txgate::TxGate* tx) {
      // The read below has no WHERE clause, so the row of the previous case has to go first.
      tx->Exec("DELETE FROM remote");
      sstore::RemoteType r;
      r.RemoteId = "r1";
      // Starting from a good row and replacing two columns puts raw text in the table that ToMap
      // would not produce itself.
      sqldb::Row m = r.ToMap();
      m.set("sshopts", c.sshopts);
      m.set("statevars", c.statevars);
      tx->NamedExec(InsertSql("remote", m), m);
      return errs::Error();
    }));
    // The lambda hands back an empty error, so a failure seen in err was recorded on the
    // transaction while the row was being read.
    auto [got, err] = dbutil::WithTxRtn(ctx::Context(), [](txgate::TxGate* tx) {
      return std::pair(dbutil::GetMapGen<sstore::RemoteType>(tx, "SELECT * FROM remote"), errs::Error());
    });
    if (c.fails) {
      ASSERT_TRUE(err) << c.sshopts;
      // The message must name the column, so that a damaged secret can be traced to its place in
      // the row.
      EXPECT_NE(err.message().find("column sshopts"), std::string::npos) << err.message();
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // The nested case is 200000 characters long; the cut keeps a failure message readable.
    ASSERT_TRUE(got) << c.sshopts.substr(0, 20);
    EXPECT_EQ(got->RemoteId, "r1");
  }
}

TEST(RecordHelpers, CleanMasksOnlyACopy) {
  sstore::ClientData cd;
  cd.ClientId = "c1";
  cd.OpenAIOpts = std::make_shared<sstore::OpenAIOptsType>(sstore::OpenAIOptsType{"gpt", "sk-secret", 100, 2});
  auto clean = sstore::Clean(&cd);
  ASSERT_TRUE(clean && clean->OpenAIOpts);
  EXPECT_EQ(sstore::ToJson(*clean->OpenAIOpts), R"({"model":"gpt","apitoken":"--apitoken--","maxtokens":100,"maxchoices":2})");
  // The options are held by shared pointer, so copying the client record alone would share them
  // and mask the caller's token too. Clean has to copy the options before it changes them.
  EXPECT_EQ(cd.OpenAIOpts->APIToken, "sk-secret");
  // The cast gives the null a definite pointer type for the call; null in gives null out.
  EXPECT_EQ(sstore::Clean(static_cast<const sstore::ClientData*>(nullptr)), nullptr);
}

TEST(RecordHelpers, RemoteReferences) {
  const std::string id = "5c7d2b4e-1f3a-4b6c-8d9e-0a1b2c3d4e5f";
  const std::string own = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  struct RefCase {
    sstore::RemotePtrType p;
    std::string ref;
  };
  // Without a remote id the reference is empty, whatever the owner and name are. Otherwise an
  // owner adds "@owner:" in front and a name adds ":name" behind.
  for (const auto& c : std::vector<RefCase>{{{"", "", "x"}, ""},
                                            {{own, "", "x"}, ""},
                                            {{"", id, ""}, id},
                                            {{own, id, ""}, "@" + own + ":" + id},
                                            {{"", id, "n"}, id + ":n"},
                                            {{own, id, "n"}, "@" + own + ":" + id + ":n"}}) {
    EXPECT_EQ(c.p.MakeFullRemoteRef(), c.ref);
  }

  // An empty err means the reference must validate; otherwise it is the expected start of the
  // message.
  struct ValCase {
    sstore::RemotePtrType p;
    std::string err;
  };
  // A name may begin with one star but needs something after it, and spaces, dots and at signs are
  // refused. An owner id in braces is accepted. In the last case both id and name are bad and the
  // id is reported, so it is checked before the name.
  for (const auto& c : std::vector<ValCase>{{{"", "", ""}, ""},
                                            {{"", id, "*a"}, ""},
                                            {{"", id, "a_b-9"}, ""},
                                            {{"", id, "*"}, "invalid remote name"},
                                            {{"", id, "a b"}, "invalid remote name"},
                                            {{"", id, "a.b"}, "invalid remote name"},
                                            {{"", id, "a@b"}, "invalid remote name"},
                                            {{"{" + own + "}", id, ""}, ""},
                                            {{"nope", id, ""}, "invalid ownerid format: "},
                                            {{"", "nope", "x y"}, "invalid remoteid format: "}}) {
    errs::Error e = c.p.Validate();
    if (c.err.empty()) {
      EXPECT_FALSE(e) << e.message();
    } else {
      ASSERT_TRUE(e);
      // Only the beginning is compared because the id format messages go on with details after the
      // colon.
      EXPECT_TRUE(e.message().starts_with(c.err)) << e.message();
    }
  }

  sstore::RemotePtrType named{"", id, "x"};
  // With an empty base name the colon stays, giving ":x".
  EXPECT_EQ(sstore::GetDisplayName(&named, ""), ":x");
  sstore::RemotePtrType owned{"o", id, "x"};
  EXPECT_EQ(sstore::GetDisplayName(&owned, "me@h"), "@o:me@h:x");
  // A null reference falls back to the base name alone.
  EXPECT_EQ(sstore::GetDisplayName(nullptr, "me@h"), "me@h");
  EXPECT_FALSE(owned.IsSessionScope());
  // The leading star in the name is what marks session scope; "x" above has none.
  EXPECT_TRUE((sstore::RemotePtrType{"", "", "*s"}.IsSessionScope()));

  sstore::SSHOpts o;
  // The type follows from which fields are filled: neither, password, both, then key alone once
  // the password is cleared.
  EXPECT_EQ(o.GetAuthType(), "none");
  o.SSHPassword = "p";
  EXPECT_EQ(o.GetAuthType(), "password");
  o.SSHIdentity = "~/.ssh/id";
  EXPECT_EQ(o.GetAuthType(), "key+password");
  o.SSHPassword.clear();
  EXPECT_EQ(o.GetAuthType(), "key");

  sstore::RemoteType r;
  r.RemoteCanonicalName = "me@h";
  EXPECT_EQ(r.GetName(), "me@h");
  r.RemoteAlias = "box";
  EXPECT_EQ(r.GetName(), "box");
  // SSHOpts is still null here, so this also checks that a remote without options counts as not
  // sudo.
  EXPECT_FALSE(sstore::IsSudo(&r));
  r.SSHOpts = std::make_shared<sstore::SSHOpts>();
  r.SSHOpts->IsSudo = true;
  EXPECT_TRUE(sstore::IsSudo(&r));

  sstore::CmdType cmd;
  // These three statuses count as finished. "detached" does not, so such a command is still
  // reported as running.
  for (const char* st : {"done", "error", "hangup"}) {
    cmd.Status = st;
    EXPECT_FALSE(cmd.IsRunning()) << st;
  }
  cmd.Status = "detached";
  EXPECT_TRUE(sstore::IsRunning(&cmd));
  EXPECT_TRUE(sstore::IsEmpty(static_cast<const sstore::ShellStatePtr*>(nullptr)));
}

TEST(RecordHelpers, FeStateFromShellState) {
  EXPECT_FALSE(sstore::FeStateFromShellState(nullptr).has_value());
  packet::ShellState st;
  st.Cwd = "/tmp";
  auto fe = sstore::FeStateFromShellState(&st);
  ASSERT_TRUE(fe);
  EXPECT_EQ(*fe, (sstore::FeStateType{{"cwd", "/tmp"}}));

  std::string vars;
  // Entries have the form flags|NAME=value. The two starting with "x|PINDLEVAR_" are kept, even
  // the one whose name ends right at the prefix. The others are dropped: a different prefix, no x
  // flag, an empty value, or an ordinary variable.
  for (const char* d : {"x|PINDLEVAR_=p0", "x|PINDLEVAR_A=a", "x|PINDLE_X=no", "|PINDLEVAR_LOCAL=no",
                        "x|VIRTUAL_ENV=", "x|HOME=/h"}) {
    vars += d;
    // Appending a C string stops before its terminator, so the zero byte that ends an entry has to
    // be added by hand.
    vars.push_back('\0');
  }
  st.ShellVars = vars;
  fe = sstore::FeStateFromShellState(&st);
  ASSERT_TRUE(fe);
  EXPECT_EQ(*fe, (sstore::FeStateType{{"cwd", "/tmp"}, {"PINDLEVAR_", "p0"}, {"PINDLEVAR_A", "a"}}));
}

TEST(RecordColumns, TelemetryAndTermOptsScan) {
  sstore::TelemetryData td;
  // Empty column text is accepted and is not an error.
  EXPECT_FALSE(td.DBScan(sqldb::Value{std::string()}));
  EXPECT_FALSE(td.DBScan(sqldb::Value{std::string(R"({"numcommands":4})")}));
  EXPECT_EQ(td.NumCommands, 4);
  errs::Error e = td.DBScan(sqldb::Value{int64_t{3}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "cannot scan 'int64' into 'sstore::TelemetryData'");
  // Broken JSON passed straight to DBScan is reported, whereas the remote reads above skip a bad
  // column and keep going.
  EXPECT_TRUE(td.DBScan(sqldb::Value{std::string("{")}));
  sstore::TermOpts to{1, 2, false, 0};
  // The false flag and the zero size are left out of the stored text as well.
  EXPECT_EQ(std::get<std::string>(to.DBValue()), R"({"rows":1,"cols":2})");
}

}  // namespace
