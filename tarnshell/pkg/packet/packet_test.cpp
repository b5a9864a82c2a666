/*
 * Checks how packets turn into text and back: the JSON of each type, the framed line around it and
 * a few helpers. A packet goes through jsonOf or MarshalPacket, and in many tests ParseJsonPacket
 * then reads the text back for comparison. Expected strings are spelled out in full, so key order
 * and left-out members are checked too. The quick ways of reading and writing data packets are
 * held against the general code as their reference. The type registry and the SIGPIPE setting
 * belong to the whole process, so a change made by one test is seen by those that run later.
 */
#include "tarnshell/pkg/packet/packet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace {

using namespace packet;

// Both ids have the 36-character UUID shape, so joined by a slash they give a command key of
// realistic length, 73 characters.
const char* kU1 = "6b2f1b2a-0c9e-4a43-9f1e-1a2b3c4d5e6f";
const char* kU2 = "0d8a7c3e-5f41-4b7a-8c2d-9e0f1a2b3c4d";

// Serializes through the general JSON writer alone, without the line framing. A writer error is
// reported with EXPECT because a function that returns a value cannot use ASSERT; the text written
// so far is returned all the same.
std::string jsonOf(const PacketType& p, json::Mode mode = json::Mode::Wire) {
  json::Writer w(mode);
  p.write_json(w);
  EXPECT_FALSE(w.error()) << w.error().message();
  return w.take();
}

// The JSON form of every packet type: key order, omitted empty "opt" members, always-written
// members, nulls for missing records and lists.
TEST(PacketJson, FormsOfEachType) {
  // The two parts are joined by a slash, so this key shows up as "g/c" in the expected texts.
  CommandKey ck = base::MakeCommandKey("g", "c");
  // The wanted text does double duty: it is compared with what the writer makes, and it is also
  // the input of the read-back check.
  struct Case {
    std::string name;
    PacketPtr p;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, PacketPtr p, std::string want) {
    cases.push_back({std::move(name), std::move(p), std::move(want)});
  };

  {
    auto p = std::make_shared<RunPacketType>();
    // A run packet always carries reqid, ck and command, even when empty; everything else appears
    // only once it is set, as the full form below shows.
    add("run empty", p, R"({"type":"run","reqid":"","ck":"","command":""})");
    auto q = std::make_shared<RunPacketType>();
    q->ReqId = "r1";
    q->CK = ck;
    q->Command = "ls";
    // An empty state that exists is still written, as the packed form of an empty state; only a
    // null pointer leaves the key out.
    q->State = std::make_shared<ShellState>();
    q->StateComplete = true;
    q->UsePty = true;
    // The record has to be assigned before its members are set, since there is nothing behind the
    // arrow until then.
    q->TermOpts = packet::TermOpts{};
    q->TermOpts->Rows = 24;
    q->TermOpts->Cols = 80;
    q->TermOpts->Term = "xterm-256color";
    q->Fds.push_back(RemoteFd{});
    q->Fds[0].FdNum = 3;
    q->Fds[0].Read = true;
    // DupStdin is set on purpose although the wanted text has no key for it: the flag stays on the
    // sending side and must not leak into the JSON.
    q->Fds[0].DupStdin = true;
    q->RunData.push_back(RunDataType{});
    q->RunData[0].FdNum = 0;
    q->RunData[0].DataLen = 5;
    // The bytes are not part of the JSON either; only fdnum and datalen are written, and datalen
    // is the 5 set by hand above, which here equals the size of "hello".
    q->RunData[0].Data = "hello";
    q->ReturnState = true;
    add("run full", q,
        R"({"type":"run","reqid":"r1","ck":"g/c","command":"ls","state":"AAAAAAAAAA==","statecomplete":true,)"
        R"("usepty":true,"termopts":{"rows":24,"cols":80,"term":"xterm-256color"},)"
        R"("fds":[{"fdnum":3,"read":true,"write":false}],"rundata":[{"fdnum":0,"datalen":5}],"returnstate":true})");
  }
  add("ping", std::make_shared<PingPacketType>(), R"({"type":"ping"})");
  add("done", std::make_shared<DonePacketType>(), R"({"type":"done"})");
  {
    auto p = std::make_shared<ResponsePacketType>();
    p->RespId = "x";
    add("resp failed", p, R"({"type":"resp","respid":"x","success":false})");
    auto q = std::make_shared<ResponsePacketType>();
    q->RespId = "x";
    q->Success = true;
    // Boost.JSON objects keep insertion order, so "comps" comes before "hasmore" in the text.
    q->Data = boost::json::object{{"comps", boost::json::array{"a", "b"}}, {"hasmore", false}};
    add("resp data", q, R"({"type":"resp","respid":"x","success":true,"data":{"comps":["a","b"],"hasmore":false}})");
    auto e = std::make_shared<ResponsePacketType>();
    e->Error = "bad";
    add("resp error", e, R"({"type":"resp","respid":"","success":false,"error":"bad"})");
  }
  add("cmderror", std::make_shared<CmdErrorPacketType>(), R"({"type":"cmderror","ck":"","error":""})");
  {
    auto p = std::make_shared<MessagePacketType>();
    p->Message = "hi";
    add("message", p, R"({"type":"message","message":"hi"})");
    auto q = std::make_shared<MessagePacketType>();
    q->CK = ck;
    add("message ck", q, R"({"type":"message","ck":"g/c","message":""})");
  }
  {
    auto p = std::make_shared<CmdStartPacketType>();
    p->Ts = 5;
    p->CK = ck;
    add("cmdstart", p, R"({"type":"cmdstart","ts":5,"ck":"g/c"})");
    // Here ts and ck are written although they are zero and empty, while respid, pid and skiffpid
    // appear only because they are set; the packet before this one leaves those three out.
    auto q = std::make_shared<CmdStartPacketType>();
    q->RespId = "r";
    q->Pid = 10;
    q->SkiffPid = 11;
    add("cmdstart full", q, R"({"type":"cmdstart","respid":"r","ts":0,"ck":"","pid":10,"skiffpid":11})");
  }
  {
    auto p = std::make_shared<CmdDonePacketType>();
    // A negative exit code is written as a plain number, and durationms appears even at zero.
    p->ExitCode = -1;
    add("cmddone", p, R"({"type":"cmddone","ts":0,"ck":"","exitcode":-1,"durationms":0})");
  }
  add("getcmd", std::make_shared<GetCmdPacketType>(),
      R"({"type":"getcmd","reqid":"","ck":"","ptypos":0,"runpos":0})");
  add("untailcmd", std::make_shared<UntailCmdPacketType>(), R"({"type":"untailcmd","reqid":"","ck":""})");
  {
    auto p = std::make_shared<InitPacketType>();
    p->Version = "v0.3.0";
    add("init", p, R"({"type":"init","version":"v0.3.0"})");
    auto q = std::make_shared<InitPacketType>();
    q->RespId = "r";
    q->NotFound = true;
    q->UName = "Linux | x86_64";
    q->RemoteId = "rid";
    add("init notfound", q, R"({"type":"init","respid":"r","version":"","notfound":true,"uname":"Linux | x86_64","remoteid":"rid"})");
  }
  add("cd", std::make_shared<CdPacketType>(), R"({"type":"cd","reqid":"","dir":""})");
  // Every member of this type is written in its empty form, so positions and lengths of zero are
  // stated and not implied.
  add("cmddata", std::make_shared<CmdDataPacketType>(),
      R"({"type":"cmddata","respid":"","ck":"","ptypos":0,"ptylen":0,"runpos":0,"runlen":0,"ptydata64":"",)"
      R"("ptydatalen":0,"rundata64":"","rundatalen":0})");
  add("raw", MakeRawPacket("a\tb"), R"({"type":"raw","data":"a\tb"})");
  {
    auto p = MakeSpecialInputPacket();
    p->CK = ck;
    add("sinput", p, R"({"type":"sinput","ck":"g/c"})");
    auto q = MakeSpecialInputPacket();
    q->SigName = "SIGINT";
    q->WinSize = packet::WinSize{};
    q->WinSize->Rows = 30;
    q->WinSize->Cols = 100;
    add("sinput full", q, R"({"type":"sinput","ck":"","signame":"SIGINT","winsize":{"rows":30,"cols":100}})");
    auto h = MakeSpecialInputPacket();
    h->CK = ck;
    h->SigName = "SIGHUP";
    h->HangUp = true;
    add("sinput hangup", h, R"({"type":"sinput","ck":"g/c","signame":"SIGHUP","hangup":true})");
  }
  {
    auto p = MakeDataPacket();
    p->FdNum = 1;
    p->Data64 = "aGk=";
    p->Eof = true;
    p->Error = "e";
    add("data", p, R"({"type":"data","ck":"","fdnum":1,"data64":"aGk=","eof":true,"error":"e"})");
  }
  add("dataack", MakeDataAckPacket(), R"({"type":"dataack","ck":"","fdnum":0,"acklen":0})");
  add("dataend", MakeDataEndPacket(), R"({"type":"dataend","ck":""})");
  add("compgen", std::make_shared<CompGenPacketType>(),
      R"({"type":"compgen","reqid":"","prefix":"","comptype":"","cwd":""})");
  add("reinit", std::make_shared<ReInitPacketType>(), R"({"type":"reinit","reqid":""})");
  add("cmdfinal", std::make_shared<CmdFinalPacketType>(), R"({"type":"cmdfinal","ts":0,"ck":"","error":""})");
  {
    // A byte range that was never given is written as null and not as an empty list or a missing
    // key.
    add("streamfile", std::make_shared<StreamFilePacketType>(),
        R"({"type":"streamfile","reqid":"","path":"","byterange":null})");
    auto q = std::make_shared<StreamFilePacketType>();
    q->ByteRange = std::vector<int64_t>{0, 10};
    q->StatOnly = true;
    add("streamfile range", q, R"({"type":"streamfile","reqid":"","path":"","byterange":[0,10],"statonly":true})");
  }
  {
    add("streamfileresp", std::make_shared<StreamFileResponseType>(), R"({"type":"streamfileresp","respid":""})");
    auto q = std::make_shared<StreamFileResponseType>();
    q->Done = true;
    q->Info = FileInfo{};
    q->Info->Name = "f";
    q->Info->Size = 3;
    // The permission bits travel as an ordinary decimal number, and modts is written even though
    // it was left at zero.
    q->Info->Perm = 420;
    add("streamfileresp info", q,
        R"({"type":"streamfileresp","respid":"","done":true,"info":{"name":"f","size":3,"modts":0,"perm":420}})");
  }
  {
    add("openai", MakeOpenAIPacket(), R"({"type":"openai"})");
    auto q = MakeOpenAIPacket();
    q->Model = "m";
    q->FinishReason = "stop";
    q->Usage = OpenAIUsageType{};
    q->Usage->TotalTokens = 7;
    q->Text = "<b>&";
    add("openai full", q,
        R"({"type":"openai","model":"m","finish_reason":"stop","usage":{"total_tokens":7},"text":"\u003cb\u003e\u0026"})");
  }
  {
    // Data that was never set is written as null, so the reader can tell it apart from data that
    // is present.
    add("filedata nodata", MakeFileDataPacket("q"), R"({"type":"filedata","respid":"q","data":null})");
    auto q = MakeFileDataPacket("q");
    // The explicit length of 2 is needed because the first byte is zero: built from a plain C
    // string, the value would end there and be empty. The two bytes come out as the four Base64
    // characters "AP8=".
    q->Data = std::string("\x00\xff", 2);
    q->Eof = true;
    add("filedata", q, R"({"type":"filedata","respid":"q","data":"AP8=","eof":true})");
  }
  add("writefile", std::make_shared<WriteFilePacketType>(), R"({"type":"writefile","reqid":"","path":""})");
  {
    auto p = std::make_shared<WriteFileReadyPacketType>();
    // In the two write-file replies the RespId member is written under the key "reqid", unlike the
    // other replies here, which use "respid". Changing that key would break peers that read it.
    p->RespId = "w";
    add("writefileready", p, R"({"type":"writefileready","reqid":"w"})");
    auto q = std::make_shared<WriteFileDonePacketType>();
    q->RespId = "w";
    q->Error = "denied";
    add("writefiledone", q, R"({"type":"writefiledone","reqid":"w","error":"denied"})");
  }

  // Writing and reading are checked separately: the packet must give the wanted text, and that
  // same text, once parsed, must give a packet that writes it again. Members that have no JSON key
  // are not covered by the second half.
  for (const auto& c : cases) {
    EXPECT_EQ(jsonOf(*c.p), c.want) << c.name;
    // and it reads back to the same form
    auto back = ParseJsonPacket(c.want);
    // The ASSERT ends the test here because the lines below dereference the result.
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ((*back)->GetType(), c.p->GetType()) << c.name;
    EXPECT_EQ(jsonOf(**back), c.want) << c.name;
  }
}

TEST(PacketJson, RegistryHoldsTheTwentyEightTypes) {
  const char* types[] = {"run",      "ping",     "resp",      "done",       "cmderror", "message",
                         "cmdstart", "cmddone",  "getcmd",    "untailcmd",  "init",     "cd",
                         "cmddata",  "raw",      "sinput",    "data",       "dataack",  "dataend",
                         "compgen",  "reinit",   "cmdfinal",  "streamfile", "streamfileresp",
                         "openai",   "filedata", "writefile", "writefileready", "writefiledone"};
  // Each name must lead to a factory whose packet reports the same name, which catches a type
  // registered under the wrong string.
  for (const char* t : types) {
    auto p = MakePacket(t);
    ASSERT_TRUE(p.ok()) << t;
    EXPECT_EQ((*p)->GetType(), t);
  }
  // The bound is a minimum and not an exact count, since RegisterPacketType can add types to the
  // same registry, as the test at the end does with "testfe".
  EXPECT_GE(TypeStrToFactory().size(), 28u);
  EXPECT_EQ(MakePacket("nosuch").error().message(), "invalid packet type 'nosuch'");
}

// Checks which packets count as requests, replies or command packets, by casting to the shared
// base types, and when a reply reports itself as the last one.
TEST(PacketJson, KindsOfPackets) {
  auto run = MakeRunPacket();
  EXPECT_EQ(run->ReqId.size(), 36u);
  // Each call makes a fresh request id, so two requests built one after the other can be told
  // apart.
  EXPECT_NE(run->ReqId, MakeRunPacket()->ReqId);
  PacketPtr p = run;
  EXPECT_NE(std::dynamic_pointer_cast<RpcPacketType>(p), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<RpcResponsePacketType>(p), nullptr);
  // The brace list holds its own copies of the ids, so they stay valid in the loop although the
  // packets they came from are gone after the list is built.
  for (auto& mk : {MakeReInitPacket()->ReqId, MakeCompGenPacket()->ReqId, MakeStreamFilePacket()->ReqId,
                   MakeWriteFilePacket()->ReqId})
    EXPECT_EQ(mk.size(), 36u);

  auto fd = MakeFileDataPacket("rq");
  EXPECT_EQ(fd->GetResponseId(), "rq");
  // A file data reply is finished only when Eof is set, so a caller that reads replies in a loop
  // goes on until then.
  EXPECT_FALSE(fd->GetResponseDone());
  fd->Eof = true;
  EXPECT_TRUE(fd->GetResponseDone());
  StreamFileResponseType sfr;
  EXPECT_FALSE(sfr.GetResponseDone());
  sfr.Done = true;
  EXPECT_TRUE(sfr.GetResponseDone());
  WriteFileReadyPacketType ready;
  // Without an error this reply is not the last one; setting Error alone turns it into a final
  // reply.
  EXPECT_FALSE(ready.GetResponseDone());
  ready.Error = "x";
  EXPECT_TRUE(ready.GetResponseDone());
  // A default command data packet does not end the reply stream, while the start and init packets
  // below do so at once.
  EXPECT_FALSE(CmdDataPacketType().GetResponseDone());
  EXPECT_TRUE(CmdStartPacketType().GetResponseDone());
  EXPECT_TRUE(InitPacketType().GetResponseDone());

  CommandKey ck = base::MakeCommandKey(kU1, kU2);
  auto done = MakeCmdDonePacket(ck);
  EXPECT_EQ(done->GetCK(), ck);
  // The bound only fits a timestamp in milliseconds since 1970: a clock read in seconds gives
  // about 1.7 billion and would fail.
  EXPECT_GT(done->Ts, 1600000000000);
  PacketPtr dp = MakeDataPacket();
  EXPECT_NE(std::dynamic_pointer_cast<CommandPacketType>(dp), nullptr);
}

// An error found before the type is known stands alone, while one found in a field is prefixed
// with the packet type. A missing type and an empty one give the same message. Numbers are not
// converted loosely: neither the string "1" nor 1.5 is accepted for a whole-number field.
TEST(PacketJson, ParseErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"ck":"a/b"})", "received packet with no type"},
      {R"({"type":""})", "received packet with no type"},
      {R"({"type":"bogus"})", "invalid packet type 'bogus'"},
      {R"({"type":"data","fdnum":"1"})",
       R"(unmarshaling "data" packet: json: cannot unmarshal string into field "fdnum" of type int64)"},
      {R"({"type":"data","fdnum":1.5})",
       R"(unmarshaling "data" packet: json: cannot unmarshal number 1.5 into field "fdnum" of type int64)"},
      {R"({"type":"filedata","data":"!!"})", R"(unmarshaling "filedata" packet: illegal base64 data at input byte 0)"},
      {R"({"type":"run","state":"@@@@"})", R"(unmarshaling "run" packet: illegal base64 data at input byte 0)"},
  };
  for (const auto& c : cases) {
    auto r = ParseJsonPacket(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  // the decoder's own errors pass through
  auto arr = ParseJsonPacket("[1,2]");
  // A top-level array has no keys to look a type up in, so the decoder rejects it before any
  // packet is made. Only part of the message is compared.
  ASSERT_FALSE(arr.ok());
  EXPECT_NE(arr.error().message().find("cannot unmarshal array"), std::string::npos) << arr.error().message();
  EXPECT_FALSE(ParseJsonPacket("{\"type\":").ok());
}

TEST(PacketJson, ReadingIsLenient) {
  // keys without regard to case, unknown keys ignored, null leaves a field empty
  auto r = ParseJsonPacket(R"({"TYPE":"data","Ck":"a/b","FDNUM":2,"data64":null,"extra":{"x":1},"eof":true})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto d = std::dynamic_pointer_cast<DataPacketType>(*r);
  // The cast gives null if the wrong packet type was made, so it is checked before the fields are
  // read.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->CK.str(), "a/b");
  EXPECT_EQ(d->FdNum, 2);
  EXPECT_EQ(d->Data64, "");
  EXPECT_TRUE(d->Eof);

  auto t = ParseJsonPacket(R"({"Type":"filedata","respid":"z","data":"aGk="})");
  ASSERT_TRUE(t.ok());
  auto fd = std::dynamic_pointer_cast<FileDataPacketType>(*t);
  // Data is optional: has_value separates data that arrived from null, and the bytes are already
  // decoded from Base64 at this point.
  ASSERT_TRUE(fd->Data.has_value());
  EXPECT_EQ(*fd->Data, "hi");

  // a state travels as the Base64 text of its packed form
  auto s = ParseJsonPacket(R"({"type":"init","version":"v0.3.0","state":"AAAEL3RtcAAAAAA="})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto init = std::dynamic_pointer_cast<InitPacketType>(*s);
  ASSERT_NE(init->State, nullptr);
  EXPECT_EQ(init->State->Cwd, "/tmp");
  auto n = ParseJsonPacket(R"({"type":"init","state":null})");
  ASSERT_TRUE(n.ok());
  // A null state leaves the pointer null; it does not create an empty state, so callers must test
  // the pointer before using it.
  EXPECT_EQ(std::dynamic_pointer_cast<InitPacketType>(*n)->State, nullptr);
}

// Output pieces are read without building a JSON value when they come as the writer writes them;
// either way a text gives the same packet, and anything else is left to the general reader.
TEST(PacketJson, DataPacketFastPathAgreesWithTheGeneralReader) {
  // Takes the slow route by hand, parsing to a JSON value and reading the fields from it, so the
  // result cannot come from the fast reader. Null stands for any failure: text that is not JSON, a
  // value that is not an object, or a field that does not fit. The type key itself is not checked
  // here.
  auto general = [](std::string_view text) -> std::shared_ptr<DataPacketType> {
    auto v = json::Parse(text);
    if (!v.ok() || !v->is_object()) return nullptr;
    auto p = std::make_shared<DataPacketType>();
    // read_json returns an error object, which converts to true when reading failed.
    if (p->read_json(v->as_object())) return nullptr;
    return p;
  };
  auto same = [](const DataPacketType& a, const DataPacketType& b) {
    return a.CK == b.CK && a.FdNum == b.FdNum && a.Data64 == b.Data64 && a.Eof == b.Eof && a.Error == b.Error;
  };
  // What the writer makes is taken by the fast path.
  auto d = MakeDataPacket();
  d->CK = base::CommandKey("a/b");
  d->FdNum = 1;
  // The 100005 raw bytes end in characters that JSON would have to escape, but Base64 turns them
  // into 133340 plain letters and digits. The payload therefore never needs an escape, which the
  // fast path depends on.
  d->RawData = std::string(100000, 'x') + "<&>\x01\xff";
  d->PrepareSend();
  // The four pairs cover both optional tails, eof and error, alone, together and absent. The error
  // texts hold nothing that needs escaping, so the fast path has to accept all of them.
  for (auto [eof, err] : {std::pair{false, ""}, {true, ""}, {true, "read error: EIO"}, {false, "e"}}) {
    d->Eof = eof;
    d->Error = err;
    auto line = MarshalPacket(d);
    ASSERT_TRUE(line.ok());
    // The JSON starts at the first brace, because the framing before it holds only a newline, two
    // hash signs and digits.
    std::string text = line->substr(line->find('{'));
    text.pop_back();  // the newline
    auto fast = ParseDataPacketFast(text);
    auto gen = general(text);
    // Only the first 80 characters are printed on failure, as the whole text runs to more than
    // 133000.
    ASSERT_NE(fast, nullptr) << text.substr(0, 80) << " " << err;
    ASSERT_NE(gen, nullptr);
    EXPECT_TRUE(same(*fast, *gen)) << err;
    EXPECT_EQ(fast->Eof, eof);
  }
  for (std::string_view text : {
           R"({"type":"data","ck":"a/b","fdnum":0,"data64":""})",
           R"({"type":"data","ck":"","fdnum":-12,"data64":"aGk="})",
           R"({"type":"data","ck":"a/b","fdnum":123456789012345678,"data64":"!not base64"})",
       }) {
    // These must be accepted by the fast path: an empty key and empty data, a negative number, one
    // of 18 digits, and data that is not Base64 at all, since a data packet keeps Data64 as text
    // and does not decode it while parsing.
    auto fast = ParseDataPacketFast(text);
    auto gen = general(text);
    ASSERT_NE(fast, nullptr) << text;
    ASSERT_NE(gen, nullptr) << text;
    EXPECT_TRUE(same(*fast, *gen)) << text;
  }
  // Any other form goes to the general reader, which ParseJsonPacket then follows.
  for (std::string_view text : {
           R"({"type":"data","ck":"a/b","fdnum":1,"data64":"aGk=" })",
           R"({"type":"data","fdnum":1,"ck":"a/b","data64":"aGk="})",
           R"({"type":"data","ck":"a/b","fdnum":1,"data64":"aGk=","eof":false})",
           R"({"type":"data","ck":"a/b","fdnum":1,"data64":"aGk=","extra":1})",
           R"({"type":"data","ck":"a/b","fdnum":1,"data64":"aGk=","ck":"c/d"})",
           R"({"type":"data","ck":"a\/b","fdnum":1,"data64":"aGk="})",
           R"({"type":"data","ck":"a/b","fdnum":1,"data64":"aG\u0041="})",
           R"({"type":"data","ck":"a/b","fdnum":1,"data64":"","error":"\u003cx\u003e"})",
           R"({"type":"data","ck":"a/b","fdnum":01,"data64":"aGk="})",
           R"({"type":"data","ck":"a/b","fdnum":-0,"data64":"aGk="})",
           R"({"type":"data","ck":"a/b","fdnum":1.5,"data64":"aGk="})",
           R"({"type":"data","ck":"a/b","fdnum":1234567890123456789,"data64":"aGk="})",
           R"({"type":"data","ck":"a/b","fdnum":1,"data64":"aGk="}})",
           R"({"type":"data","ck":"a/b","fdnum":1,"data64":"aGk=")",
           R"({"type":"data","ck":"a/b","fdnum":1,"data64":"aGk)",
           "{\"type\":\"data\",\"ck\":\"a/b\",\"fdnum\":1,\"data64\":\"a\x01Gk=\"}",
           "{\"type\":\"data\",\"ck\":\"a\xc3\xa9/b\",\"fdnum\":1,\"data64\":\"aGk=\"}",
       }) {
    // The fast reader must give up on anything the writer would not produce: a stray space, other
    // key order, "eof":false, extra or repeated keys, escapes, raw control or non-ASCII bytes, odd
    // number forms, cut-off or trailing text. A number of 19 digits is refused too, although this
    // one fits in 64 bits. Null means only "not taken", not that the text is invalid.
    EXPECT_EQ(ParseDataPacketFast(text), nullptr) << text;
    auto r = ParseJsonPacket(text);
    auto gen = general(text);
    // Some of these texts are valid and some are not, so what counts is that both ways agree on
    // it. A leading zero or a missing brace must fail in both, while a repeated key or an escape
    // is judged by the general reader alone.
    ASSERT_EQ(r.ok(), gen != nullptr) << text;
    if (gen) {
      auto got = std::dynamic_pointer_cast<DataPacketType>(*r);
      ASSERT_NE(got, nullptr) << text;
      EXPECT_TRUE(same(*got, *gen)) << text;
    }
  }
}

// The data packet's line is written without the general writer when its texts need no escaping:
// it must come out byte for byte as the general writer writes it, for every form, including those
// that must take the general path.
TEST(PacketLine, DataPacketLinesAsTheGeneralWriterWritesThem) {
  // One data packet per row, given by its fields; the expected line is computed from the general
  // writer and not written out.
  struct Case {
    std::string ck, data64, error;
    int64_t fdNum;
    bool eof;
  };
  // The length is 87392, a multiple of four as in real Base64, and the tail adds the characters
  // besides letters that the alphabet allows.
  const std::string big = std::string(87384, 'Q') + "+/09az==";
  // The rows put characters that need escaping into each of the three texts. In the long ones such
  // a character sits at offset 40000 or 40001, on a multiple of 32 and just past it, so a scan
  // that works in blocks has to notice it deep inside and at different places within a block.
  for (const Case& c : std::vector<Case>{
           {std::string(kU1) + "/" + kU2, big, "", 1, false},
           {"a/b", "aGk=", "", 2, true},
           {"a/b", "", "", 0, false},
           {"a/b", "aGk=", "read error: EIO", -12, true},
           {"a/b", "aGk=", "bad <input> & \"quotes\"", 1, false},
           {"a/b", "aGk=", "caf\xc3\xa9 \x01 \x7f \\", 1, false},
           {"a&b/c", "aGk=", "", 123456789012345678, false},
           {"a/b", "aG<k=", "", 1, false},
           {"a/b", big.substr(0, 40000) + "&" + big.substr(40000), "", 1, false},
           {"a/b", big.substr(0, 40001) + ">" + big.substr(40001), "", 1, false},
           {"a/b", "aG\"k\\=", "", 1, false},
           {"a/b", "aG\nk\x80=", "", 1, false},
       }) {
    auto d = MakeDataPacket();
    d->CK = base::CommandKey(c.ck);
    d->FdNum = c.fdNum;
    d->Data64 = c.data64;
    d->Eof = c.eof;
    d->Error = c.error;
    // Packet mode is asked for here instead of the default, since that is the form MarshalPacket
    // puts into the line.
    const std::string text = jsonOf(*d, json::Mode::Packet);
    auto line = MarshalPacket(d);
    ASSERT_TRUE(line.ok()) << c.ck;
    // The number after the hash signs counts the JSON bytes after escaping and leaves out the
    // final newline.
    EXPECT_EQ(*line, "\n##" + std::to_string(text.size()) + text + "\n") << c.ck << " " << c.error;
    // Appended after what is there already, as the sender batches lines.
    std::string batch = "\n##15{\"type\":\"ping\"}\n";
    // An error converts to true, so false means success. The new line must be added at the end
    // without touching the ping line already in the batch.
    ASSERT_FALSE(AppendPacketLine(batch, d.get()));
    EXPECT_EQ(batch, "\n##15{\"type\":\"ping\"}\n" + *line);
  }
  // Bytes still to encode are encoded once, by PrepareSend, as before.
  auto d = MakeDataPacket();
  d->CK = base::CommandKey("a/b");
  d->RawData = "hi";
  d->PrepareSend();
  d->RawData = "!";
  // Each call encodes its own bytes and adds the result to Data64: "hi" gives "aGk=" and "!" gives
  // "IQ==", so padding can stand in the middle. RawData is emptied afterwards, or the next call
  // would add the same bytes again.
  d->PrepareSend();
  EXPECT_EQ(d->Data64, "aGk=IQ==");
  EXPECT_TRUE(d->RawData.empty());
}

// A line is a newline, "##", the JSON length in decimal, the JSON and a closing newline. For ping
// that is 1 + 2 + 2 + 15 + 1 = 21 bytes.
TEST(PacketLine, Framing) {
  auto line = MarshalPacket(std::make_shared<PingPacketType>());
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "\n##15{\"type\":\"ping\"}\n");
  EXPECT_EQ(line->size(), 21u);
  // The cast picks the overload that takes a raw pointer; a null packet is an error here, whereas
  // SendPacket accepts it silently.
  EXPECT_EQ(MarshalPacket(static_cast<const PacketType*>(nullptr)).error().message(), "invalid nil packet");
}

// The block- and word-at-a-time cleaning must agree with the plain byte rule on every byte value,
// at every position within and across the blocks and words.
TEST(PacketLine, CleaningAgreesWithTheByteRule) {
  // Printable ASCII and the two line-end characters are kept. Everything else, tab and DEL
  // included, is replaced by a question mark.
  auto rule = [](unsigned char u) { return (u >= 0x20 && u <= 0x7e) || u == '\n' || u == '\r'; };
  std::string all;
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  // The lengths lie just below, at and just above 8 and 16, so full blocks, leftovers and the
  // empty text are all reached.
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 256u}) {
    for (size_t off = 0; off < 8; off++) {
      // plain text with one byte of each kind placed at every position in turn
      for (int b = 0; b < 256; b += (len > 16 ? 256 : 1)) {
        std::string s(len, 'a');
        if (len == 256) {
          // At this length the string holds every byte value once, turned by the offset so that
          // each value meets different places in a block. The byte loop then runs only once per
          // offset.
          s = all.substr(off) + all.substr(0, off);
        } else if (len > 0) {
          // The remainder keeps the index inside short strings: with length 7, offset 7 lands on
          // position 0 again.
          s[off % len] = static_cast<char>(b);
        }
        std::string got = s;
        CleanPacketText(got.data(), got.size());
        // Compared with the untouched copy, so a byte that was changed without need is caught as
        // well as one that was missed.
        for (size_t i = 0; i < s.size(); i++) {
          auto u = static_cast<unsigned char>(s[i]);
          ASSERT_EQ(got[i], rule(u) ? s[i] : '?') << "len " << len << " byte " << i << " value " << int(u);
        }
      }
    }
  }
  // and around the 32-byte blocks passed over whole
  for (size_t len : {31u, 32u, 33u, 64u, 70u}) {
    // Here the special byte visits every position. Length 70 makes two whole 32-byte blocks and 6
    // bytes left over.
    for (size_t at = 0; at < len; at++) {
      for (int b = 0; b < 256; b++) {
        std::string got(len, 'a');
        got[at] = static_cast<char>(b);
        CleanPacketText(got.data(), got.size());
        std::string want(len, 'a');
        want[at] = rule(static_cast<unsigned char>(b)) ? static_cast<char>(b) : '?';
        // The whole string is compared, so damage to a neighbouring byte shows up too. ASSERT
        // stops at the first mismatch, since these loops make 58880 comparisons.
        ASSERT_EQ(got, want) << "len " << len << " at " << at << " value " << b;
      }
    }
  }
}

TEST(PacketLine, NonAsciiIsEscapedNotReplaced) {
  auto run = MakeRunPacket();
  run->Command = "rm caf\xc3\xa9.txt \xf0\x9f\x8e\x89 \x7f x\x01";
  auto line = MarshalPacket(run);
  ASSERT_TRUE(line.ok());
  // The first and last bytes are skipped because they are the framing newlines; everything between
  // them must be printable ASCII.
  for (size_t i = 1; i + 1 < line->size(); i++) {
    unsigned char c = static_cast<unsigned char>((*line)[i]);
    EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << i << " = " << int(c);
  }
  EXPECT_NE(line->find(R"(caf\u00e9.txt \ud83c\udf89 \u007f x\u0001)"), std::string::npos) << *line;
  // the length after "##" is the JSON byte count
  size_t brace = line->find('{');
  // The digits start at index 3, after the newline and two hash signs. Taking ping as the example,
  // the brace is at 5 and the size is 21, so 21 - 1 - 5 = 15.
  EXPECT_EQ(std::stoul(line->substr(3, brace - 3)), line->size() - 1 - brace);
  auto back = ParseJsonPacket(std::string_view(*line).substr(brace));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<RunPacketType>(*back)->Command, run->Command);
}

TEST(PacketLine, NonAsciiKeysAndValuesInsideAnyJsonValue) {
  auto resp = std::make_shared<ResponsePacketType>();
  resp->RespId = "r";
  resp->Success = true;
  // The data of a response is free-form JSON, so non-ASCII text can turn up in keys as well as in
  // nested values, and both have to be escaped.
  resp->Data = boost::json::object{{"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", boost::json::array{"\xe2\x82\xac", "\xf0\x9d\x84\x9e"}}};
  auto line = MarshalPacket(resp);
  ASSERT_TRUE(line.ok());
  // A question mark is what the cleaning step puts in place of a byte it does not allow, so
  // finding one would mean that text was lost before it could be escaped.
  EXPECT_EQ(line->find('?'), std::string::npos) << *line;
  for (size_t i = 1; i + 1 < line->size(); i++) EXPECT_LT(static_cast<unsigned char>((*line)[i]), 0x80);
  auto back = ParseJsonPacket(std::string_view(*line).substr(line->find('{')));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<ResponsePacketType>(*back)->Data, resp->Data);
}

TEST(PacketLine, InvalidUtf8BecomesReplacementChar) {
  // The literal is split because a hex escape takes as many hex digits as follow, and the b would
  // otherwise be read as part of it.
  auto raw = MakeRawPacket("a\xff" "b");
  auto line = MarshalPacket(raw);
  ASSERT_TRUE(line.ok());
  // The bad byte becomes one escaped U+FFFD and the letters around it survive; the packet is still
  // sent and no error is raised.
  EXPECT_NE(line->find(R"("a\ufffdb")"), std::string::npos) << *line;
}

TEST(PacketLine, SendPacketWritesWholeLinesAndReportsWriteErrors) {
  // Without this, writing to a pipe whose reader is closed would end the test process by signal;
  // ignored, the write fails with an error code that SendPacket can report.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A null packet is no error and writes nothing: the read below finds only the ping line.
  EXPECT_FALSE(SendPacket(fds[1], static_cast<const PacketType*>(nullptr)));
  ASSERT_FALSE(SendPacket(fds[1], std::make_shared<PingPacketType>()));
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  // The count is tested first because a failed read returns -1, which would become a huge string
  // length.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "\n##15{\"type\":\"ping\"}\n");
  // Closing the reading end is what makes the next write fail.
  close(fds[0]);
  SendError se;
  // The last argument receives the details of the failure, while the returned error carries the
  // full message and wraps the cause.
  errs::Error e = SendPacket(fds[1], MakeDataPacket(), &se);
  ASSERT_TRUE(e);
  EXPECT_TRUE(se.IsWriteError);
  EXPECT_FALSE(se.IsMarshalError);
  EXPECT_EQ(se.PacketType, "data");
  // rfind with position 0 tests for a prefix; the rest of the message comes from the system and is
  // not fixed here.
  EXPECT_EQ(e.message().rfind("SendPacket write-error packet[data]: ", 0), 0u) << e.message();
  EXPECT_TRUE(e.unwrap().same(se.Err));
  close(fds[1]);
}

// The flags decide the wording, the first being for write errors and the second for marshal
// errors. With neither set, the text is just that of the wrapped error.
TEST(PacketLine, SendErrorText) {
  SendError m{false, true, "run", errs::New("bad")};
  EXPECT_EQ(m.Error(), "SendPacket marshal-error 'run' packet: bad");
  SendError w{true, false, "data", errs::New("broken")};
  EXPECT_EQ(w.Error(), "SendPacket write-error packet[data]: broken");
  SendError o{false, false, "x", errs::New("plain")};
  EXPECT_EQ(o.Error(), "plain");
  EXPECT_EQ(o.Unwrap().message(), "plain");
}

TEST(PacketText, AsString) {
  auto data = MakeDataPacket();
  data->FdNum = 1;
  // Eight characters with one padding sign stand for five bytes, which is the len=5 expected
  // below; the summary shows the decoded length and not the length of the text.
  data->Data64 = "aGVsbG8=";
  data->Eof = true;
  auto data2 = MakeDataPacket();
  data2->FdNum = 2;
  data2->Error = "oops";
  auto ack = MakeDataAckPacket();
  ack->FdNum = 1;
  ack->AckLen = 12;
  auto ack2 = MakeDataAckPacket();
  ack2->Error = "full";
  auto ok = std::make_shared<ResponsePacketType>();
  ok->Success = true;
  auto bad = std::make_shared<ResponsePacketType>();
  bad->Error = "nope";
  auto msg = std::make_shared<MessagePacketType>();
  msg->Message = "m";
  auto cerr = std::make_shared<CmdErrorPacketType>();
  cerr->Error = "e";
  struct Case {
    PacketPtr p;
    std::string want;
  } cases[] = {
      {nullptr, "nil"},
      {std::make_shared<PingPacketType>(), "ping[]"},
      {std::make_shared<InitPacketType>(), "init[]"},
      {data, "data[fd=1, len=5, eof]"},
      {data2, "data[fd=2, len=0, err=oops]"},
      {ack, "ack[fd=1, acklen=12]"},
      {ack2, "ack[fd=0, acklen=0 err=full]"},
      {ok, "response[success]"},
      {bad, "response[error:nope]"},
      {MakeRawPacket("line"), "raw[line]"},
      {msg, "messsage[m]"},
      {cerr, "error[e]"},
  };
  // Null is a valid argument and gives "nil". Types without a summary of their own, such as ping
  // and init, show their name with empty brackets.
  for (const auto& c : cases) EXPECT_EQ(AsString(c.p), c.want);
}

// The length is worked out from the size and the padding: "aGVsbG8=" has two groups of four, so 2
// * 3 - 1 = 5. Texts too short to hold a group of four give 0 and no error.
TEST(PacketHelpers, B64DecodedLenAndCompGenTypes) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {{"", 0}, {"a", 0}, {"ab=", 0}, {"abcd", 3}, {"abc=", 2}, {"ab==", 1},
               {"aGVsbG8=", 5}, {"aGVsbG8h", 6}, {"aGVsbA==", 4}};
  for (const auto& c : cases) EXPECT_EQ(B64DecodedLen(c.in), c.want) << c.in;
  for (const char* t : {"file", "command", "directory", "variable"}) EXPECT_TRUE(IsValidCompGenType(t));
  // Names must match exactly, so another letter case or a shortened form is refused, and so is the
  // empty string.
  for (const char* t : {"", "File", "dir", "alias"}) EXPECT_FALSE(IsValidCompGenType(t));
}

// Turns a response into an error. A missing response and a failure without text each get a message
// of their own, so a caller never sees a failure as success.
TEST(PacketHelpers, ErrOfResponse) {
  EXPECT_EQ(Err(static_cast<const ResponsePacketType*>(nullptr)).message(), "no response received");
  ResponsePacketType r;
  EXPECT_EQ(Err(&r).message(), "rpc failed");
  r.Error = "cannot run";
  EXPECT_EQ(Err(&r).message(), "cannot run");
  // Success decides the result: the error text set above is still in the packet, yet no error
  // comes back.
  r.Success = true;
  EXPECT_FALSE(Err(&r));
}

// A type added at start by a higher layer is made and parsed like the built-in ones.
struct TestFePacketType : Packet<TestFePacketType> {
  // This string is both the key in the registry and the value of the "type" member, so the default
  // below is taken from it.
  static constexpr std::string_view kTypeStr = "testfe";
  std::string Type{kTypeStr};
  std::map<std::string, std::string> Kwargs;
  std::vector<std::string> Args;
  // The JSON follows the order of this list and not that of the members: args is written before
  // kwargs although it is declared after it. Entries marked kOpt are left out when empty.
  static constexpr auto Fields() {
    return std::make_tuple(Field("type", &TestFePacketType::Type), Field("args", &TestFePacketType::Args, kOpt),
                           Field("kwargs", &TestFePacketType::Kwargs, kOpt));
  }
};

TEST(PacketJson, RegisterPacketType) {
  // Has to run before the first parse, as ParseJsonPacket finds the type by its name in the
  // registry.
  RegisterPacketType<TestFePacketType>();
  auto r = ParseJsonPacket(R"({"type":"testfe","args":["a"],"kwargs":{"k":"v"}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto fe = std::dynamic_pointer_cast<TestFePacketType>(*r);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Args, std::vector<std::string>{"a"});
  EXPECT_EQ(fe->Kwargs.at("k"), "v");
  // Writing the parsed packet gives back the input text, so the field list serves both directions.
  EXPECT_EQ(jsonOf(*fe), R"({"type":"testfe","args":["a"],"kwargs":{"k":"v"}})");
}

}  // namespace
