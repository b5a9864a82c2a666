// The packets the server and the shell agent exchange: one JSON object per packet line on the
// agent's standard streams. Records, the type registry, and the framing of a packet line.
//
// Adding a packet type: derive from Packet<Self, interfaces...>, give it `static constexpr
// std::string_view kTypeStr`, a `std::string Type` member initialised to it, its fields and a
// `static constexpr auto Fields()` table (platform/fields), implement the accessors of the interfaces
// it names, and register it once at start with RegisterPacketType<Self>().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/errs/errs.h"
#include "platform/fields/fields.h"
#include "platform/json/json.h"
#include "tarnshell/pkg/base/base.h"
#include "tarnshell/pkg/packet/shellstate.h"

// How the command key and the shell states travel inside packet records.
namespace fields {

template <>
struct FieldCodec<base::CommandKey> {
  static bool empty(const base::CommandKey& v) { return v.IsEmpty(); }
  static void write(json::Writer& w, const base::CommandKey& v) { w.string(v.str()); }
  static errs::Error read(const boost::json::value& v, base::CommandKey& out, std::string_view key) {
    std::string s;
    if (auto e = json::Decode(v, s, key)) return e;
    if (!v.is_null()) out = base::CommandKey(std::move(s));
    return {};
  }
};

// The shell states travel as one Base64 string of their packed form; null means no state.
template <class S>
struct FieldCodec<std::shared_ptr<S>, std::enable_if_t<std::is_same_v<S, packet::ShellState> ||
                                                       std::is_same_v<S, packet::ShellStateDiff>>> {
  static bool empty(const std::shared_ptr<S>& v) { return v == nullptr; }
  static void write(json::Writer& w, const std::shared_ptr<S>& v) {
    if (!v) {
      w.null();
      return;
    }
    w.raw(v->MarshalJSON());
  }
  static errs::Error read(const boost::json::value& v, std::shared_ptr<S>& out, std::string_view) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto s = std::make_shared<S>();
    if (auto e = s->UnmarshalJSON(v)) return e;
    out = std::move(s);
    return {};
  }
};

}  // namespace fields

namespace packet {

using base::CommandKey;
using fields::Field;
using fields::kAlways;
using fields::kBytes;
using fields::kOpt;


// ---------------------------------------------------------------- interfaces

// Every packet record.
class PacketType {
 public:
  virtual ~PacketType() = default;
  // The packet's type string (key "type").
  virtual std::string GetType() const = 0;
  // The record as one JSON object, keys in field order.
  virtual void write_json(json::Writer& w) const = 0;
  // Fills the record from a JSON object (keys without regard to case; unknown keys ignored).
  virtual errs::Error read_json(const boost::json::object& o) = 0;
  // A short text form for logs and messages; "<type>[]" unless the record has its own.
  virtual std::string String() const { return GetType() + "[]"; }
  // Called by the sender's writer just before the packet is written: work that can wait until
  // then (an encoding, say) is done there, off the thread that queued the packet.
  virtual void PrepareSend() {}
};

// A request: carries a request id to which responses refer.
class RpcPacketType : public virtual PacketType {
 public:
  virtual std::string GetReqId() const = 0;
};

// A response to a request.
class RpcResponsePacketType : public virtual PacketType {
 public:
  // True when this is the request's last response.
  virtual bool GetResponseDone() const = 0;
  virtual std::string GetResponseId() const = 0;
};

// A packet about one running command, keyed by its command key.
class CommandPacketType : public virtual PacketType {
 public:
  virtual CommandKey GetCK() const = 0;
};

using PacketPtr = std::shared_ptr<PacketType>;
using RpcResponsePtr = std::shared_ptr<RpcResponsePacketType>;

// Implements the JSON members and GetType of a packet record from its field table.
template <class Self, class... Ifaces>
class Packet : public virtual PacketType, public Ifaces... {
 public:
  std::string GetType() const override { return std::string(Self::kTypeStr); }
  void write_json(json::Writer& w) const override { fields::WriteFields(w, static_cast<const Self&>(*this)); }
  errs::Error read_json(const boost::json::object& o) override {
    return fields::ReadFields(o, static_cast<Self&>(*this));
  }
};

// ---------------------------------------------------------------- records inside packets

// Terminal options of the agent protocol (not the store's record of the same name).
struct TermOpts : fields::Record<TermOpts> {
  int64_t Rows = 0;
  int64_t Cols = 0;
  std::string Term;
  int64_t MaxPtySize = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("rows", &TermOpts::Rows), Field("cols", &TermOpts::Cols),
                           Field("term", &TermOpts::Term), Field("maxptysize", &TermOpts::MaxPtySize, kOpt));
  }
  bool operator==(const TermOpts&) const = default;
};

struct WinSize : fields::Record<WinSize> {
  int64_t Rows = 0;
  int64_t Cols = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("rows", &WinSize::Rows), Field("cols", &WinSize::Cols));
  }
  bool operator==(const WinSize&) const = default;
};

struct RemoteFd : fields::Record<RemoteFd> {
  int64_t FdNum = 0;
  bool Read = false;
  bool Write = false;
  bool DupStdin = false;  // local to the agent; never sent
  static constexpr auto Fields() {
    return std::make_tuple(Field("fdnum", &RemoteFd::FdNum), Field("read", &RemoteFd::Read),
                           Field("write", &RemoteFd::Write));
  }
  bool operator==(const RemoteFd&) const = default;
};

struct RunDataType : fields::Record<RunDataType> {
  int64_t FdNum = 0;
  int64_t DataLen = 0;
  std::string Data;  // sent as "data" packets after the "run" packet, never inside it
  static constexpr auto Fields() {
    return std::make_tuple(Field("fdnum", &RunDataType::FdNum), Field("datalen", &RunDataType::DataLen));
  }
  bool operator==(const RunDataType&) const = default;
};

struct FileInfo : fields::Record<FileInfo> {
  std::string Name;
  int64_t Size = 0;
  int64_t ModTs = 0;
  bool IsDir = false;
  int64_t Perm = 0;
  bool NotFound = false;
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &FileInfo::Name), Field("size", &FileInfo::Size),
                           Field("modts", &FileInfo::ModTs), Field("isdir", &FileInfo::IsDir, kOpt),
                           Field("perm", &FileInfo::Perm), Field("notfound", &FileInfo::NotFound, kOpt));
  }
  bool operator==(const FileInfo&) const = default;
};

struct OpenAIUsageType : fields::Record<OpenAIUsageType> {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("prompt_tokens", &OpenAIUsageType::PromptTokens, kOpt),
                           Field("completion_tokens", &OpenAIUsageType::CompletionTokens, kOpt),
                           Field("total_tokens", &OpenAIUsageType::TotalTokens, kOpt));
  }
  bool operator==(const OpenAIUsageType&) const = default;
};

// Only the type of a JSON object, read before its record is chosen.
struct BarePacketType : fields::Record<BarePacketType> {
  std::string Type;
  static constexpr auto Fields() { return std::make_tuple(Field("type", &BarePacketType::Type)); }
};

// ---------------------------------------------------------------- the 28 packet types

struct RunPacketType : Packet<RunPacketType, RpcPacketType> {
  static constexpr std::string_view kTypeStr = "run";
  std::string Type{kTypeStr};
  std::string ReqId;
  CommandKey CK;
  std::string Command;
  std::shared_ptr<ShellState> State;
  std::shared_ptr<ShellStateDiff> StateDiff;
  bool StateComplete = false;
  bool UsePty = false;
  std::optional<packet::TermOpts> TermOpts;
  std::vector<RemoteFd> Fds;
  std::vector<RunDataType> RunData;
  bool Detached = false;
  bool ReturnState = false;

  std::string GetReqId() const override { return ReqId; }
  static constexpr auto Fields() {
    using P = RunPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("reqid", &P::ReqId), Field("ck", &P::CK),
                           Field("command", &P::Command), Field("state", &P::State, kOpt),
                           Field("statediff", &P::StateDiff, kOpt),
                           Field("statecomplete", &P::StateComplete, kOpt), Field("usepty", &P::UsePty, kOpt),
                           Field("termopts", &P::TermOpts, kOpt), Field("fds", &P::Fds, kOpt),
                           Field("rundata", &P::RunData, kOpt), Field("detached", &P::Detached, kOpt),
                           Field("returnstate", &P::ReturnState, kOpt));
  }
};

struct PingPacketType : Packet<PingPacketType> {
  static constexpr std::string_view kTypeStr = "ping";
  std::string Type{kTypeStr};
  static constexpr auto Fields() { return std::make_tuple(Field("type", &PingPacketType::Type)); }
};

struct ResponsePacketType : Packet<ResponsePacketType, RpcResponsePacketType> {
  static constexpr std::string_view kTypeStr = "resp";
  std::string Type{kTypeStr};
  std::string RespId;
  bool Success = false;
  std::string Error;
  boost::json::value Data;  // any JSON value; null when absent

  bool GetResponseDone() const override { return true; }
  std::string GetResponseId() const override { return RespId; }
  std::string String() const override;
  static constexpr auto Fields() {
    using P = ResponsePacketType;
    return std::make_tuple(Field("type", &P::Type), Field("respid", &P::RespId), Field("success", &P::Success),
                           Field("error", &P::Error, kOpt), Field("data", &P::Data, kOpt));
  }
};

// The error that an answer (or its absence, resp == nullptr) stands for: "no response received",
// none for a success, else the answer's error text or "rpc failed".
errs::Error Err(const ResponsePacketType* resp);
inline errs::Error Err(const std::shared_ptr<ResponsePacketType>& resp) { return Err(resp.get()); }

struct DonePacketType : Packet<DonePacketType> {
  static constexpr std::string_view kTypeStr = "done";
  std::string Type{kTypeStr};
  static constexpr auto Fields() { return std::make_tuple(Field("type", &DonePacketType::Type)); }
};

struct CmdErrorPacketType : Packet<CmdErrorPacketType, CommandPacketType> {
  static constexpr std::string_view kTypeStr = "cmderror";
  std::string Type{kTypeStr};
  CommandKey CK;
  std::string Error;

  CommandKey GetCK() const override { return CK; }
  std::string String() const override;
  static constexpr auto Fields() {
    using P = CmdErrorPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("ck", &P::CK), Field("error", &P::Error));
  }
};

struct MessagePacketType : Packet<MessagePacketType> {
  static constexpr std::string_view kTypeStr = "message";
  std::string Type{kTypeStr};
  CommandKey CK;
  std::string Message;

  std::string String() const override;
  static constexpr auto Fields() {
    using P = MessagePacketType;
    return std::make_tuple(Field("type", &P::Type), Field("ck", &P::CK, kOpt), Field("message", &P::Message));
  }
};

struct CmdStartPacketType : Packet<CmdStartPacketType, RpcResponsePacketType> {
  static constexpr std::string_view kTypeStr = "cmdstart";
  std::string Type{kTypeStr};
  std::string RespId;
  int64_t Ts = 0;
  CommandKey CK;
  int64_t Pid = 0;
  int64_t SkiffPid = 0;

  bool GetResponseDone() const override { return true; }
  std::string GetResponseId() const override { return RespId; }
  static constexpr auto Fields() {
    using P = CmdStartPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("respid", &P::RespId, kOpt), Field("ts", &P::Ts),
                           Field("ck", &P::CK), Field("pid", &P::Pid, kOpt), Field("skiffpid", &P::SkiffPid, kOpt));
  }
};

struct CmdDonePacketType : Packet<CmdDonePacketType, CommandPacketType> {
  static constexpr std::string_view kTypeStr = "cmddone";
  std::string Type{kTypeStr};
  int64_t Ts = 0;
  CommandKey CK;
  int64_t ExitCode = 0;
  int64_t DurationMs = 0;
  std::shared_ptr<ShellState> FinalState;
  std::shared_ptr<ShellStateDiff> FinalStateDiff;

  CommandKey GetCK() const override { return CK; }
  static constexpr auto Fields() {
    using P = CmdDonePacketType;
    return std::make_tuple(Field("type", &P::Type), Field("ts", &P::Ts), Field("ck", &P::CK),
                           Field("exitcode", &P::ExitCode), Field("durationms", &P::DurationMs),
                           Field("finalstate", &P::FinalState, kOpt),
                           Field("finalstatediff", &P::FinalStateDiff, kOpt));
  }
};

struct GetCmdPacketType : Packet<GetCmdPacketType, RpcPacketType> {
  static constexpr std::string_view kTypeStr = "getcmd";
  std::string Type{kTypeStr};
  std::string ReqId;
  CommandKey CK;
  int64_t PtyPos = 0;
  int64_t RunPos = 0;
  bool Tail = false;
  bool PtyOnly = false;

  std::string GetReqId() const override { return ReqId; }
  static constexpr auto Fields() {
    using P = GetCmdPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("reqid", &P::ReqId), Field("ck", &P::CK),
                           Field("ptypos", &P::PtyPos), Field("runpos", &P::RunPos), Field("tail", &P::Tail, kOpt),
                           Field("ptyonly", &P::PtyOnly, kOpt));
  }
};

struct UntailCmdPacketType : Packet<UntailCmdPacketType, RpcPacketType> {
  static constexpr std::string_view kTypeStr = "untailcmd";
  std::string Type{kTypeStr};
  std::string ReqId;
  CommandKey CK;

  std::string GetReqId() const override { return ReqId; }
  static constexpr auto Fields() {
    using P = UntailCmdPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("reqid", &P::ReqId), Field("ck", &P::CK));
  }
};

struct InitPacketType : Packet<InitPacketType, RpcResponsePacketType> {
  static constexpr std::string_view kTypeStr = "init";
  std::string Type{kTypeStr};
  std::string RespId;
  std::string Version;
  std::string BuildTime;
  std::string SkiffHomeDir;
  std::string HomeDir;
  std::shared_ptr<ShellState> State;
  std::string User;
  std::string HostName;
  bool NotFound = false;
  std::string UName;
  std::string Shell;
  std::string RemoteId;

  bool GetResponseDone() const override { return true; }
  std::string GetResponseId() const override { return RespId; }
  static constexpr auto Fields() {
    using P = InitPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("respid", &P::RespId, kOpt), Field("version", &P::Version),
                           Field("buildtime", &P::BuildTime, kOpt), Field("skiffhomedir", &P::SkiffHomeDir, kOpt),
                           Field("homedir", &P::HomeDir, kOpt), Field("state", &P::State, kOpt),
                           Field("user", &P::User, kOpt), Field("hostname", &P::HostName, kOpt),
                           Field("notfound", &P::NotFound, kOpt), Field("uname", &P::UName, kOpt),
                           Field("shell", &P::Shell, kOpt), Field("remoteid", &P::RemoteId, kOpt));
  }
};

struct CdPacketType : Packet<CdPacketType, RpcPacketType> {
  static constexpr std::string_view kTypeStr = "cd";
  std::string Type{kTypeStr};
  std::string ReqId;
  std::string Dir;

  std::string GetReqId() const override { return ReqId; }
  static constexpr auto Fields() {
    using P = CdPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("reqid", &P::ReqId), Field("dir", &P::Dir));
  }
};

struct CmdDataPacketType : Packet<CmdDataPacketType, RpcResponsePacketType> {
  static constexpr std::string_view kTypeStr = "cmddata";
  std::string Type{kTypeStr};
  std::string RespId;
  CommandKey CK;
  int64_t PtyPos = 0;
  int64_t PtyLen = 0;
  int64_t RunPos = 0;
  int64_t RunLen = 0;
  std::string PtyData64;
  int64_t PtyDataLen = 0;
  std::string RunData64;
  int64_t RunDataLen = 0;

  bool GetResponseDone() const override { return false; }
  std::string GetResponseId() const override { return RespId; }
  static constexpr auto Fields() {
    using P = CmdDataPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("respid", &P::RespId), Field("ck", &P::CK),
                           Field("ptypos", &P::PtyPos), Field("ptylen", &P::PtyLen), Field("runpos", &P::RunPos),
                           Field("runlen", &P::RunLen), Field("ptydata64", &P::PtyData64),
                           Field("ptydatalen", &P::PtyDataLen), Field("rundata64", &P::RunData64),
                           Field("rundatalen", &P::RunDataLen));
  }
};

// A line of an agent stream that is not a packet line.
struct RawPacketType : Packet<RawPacketType> {
  static constexpr std::string_view kTypeStr = "raw";
  std::string Type{kTypeStr};
  std::string Data;

  std::string String() const override;
  static constexpr auto Fields() {
    return std::make_tuple(Field("type", &RawPacketType::Type), Field("data", &RawPacketType::Data));
  }
};

struct SpecialInputPacketType : Packet<SpecialInputPacketType, CommandPacketType> {
  static constexpr std::string_view kTypeStr = "sinput";
  std::string Type{kTypeStr};
  CommandKey CK;
  std::string SigName;
  std::optional<packet::WinSize> WinSize;
  // The command's line is gone: the agent ends it for sure (the hang-up in SigName first, then
  // its whole process group), and nothing of it outlives it.
  bool HangUp = false;

  CommandKey GetCK() const override { return CK; }
  static constexpr auto Fields() {
    using P = SpecialInputPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("ck", &P::CK), Field("signame", &P::SigName, kOpt),
                           Field("winsize", &P::WinSize, kOpt), Field("hangup", &P::HangUp, kOpt));
  }
};

struct DataPacketType : Packet<DataPacketType, CommandPacketType> {
  static constexpr std::string_view kTypeStr = "data";
  std::string Type{kTypeStr};
  CommandKey CK;
  int64_t FdNum = 0;
  std::string Data64;
  bool Eof = false;
  std::string Error;
  // Bytes not yet encoded: PrepareSend appends them to Data64, so the agent's terminal reader
  // hands the bytes over and goes straight back to reading.
  std::string RawData;

  CommandKey GetCK() const override { return CK; }
  std::string String() const override;
  void PrepareSend() override;
  static constexpr auto Fields() {
    using P = DataPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("ck", &P::CK), Field("fdnum", &P::FdNum),
                           Field("data64", &P::Data64), Field("eof", &P::Eof, kOpt), Field("error", &P::Error, kOpt));
  }
};

struct DataAckPacketType : Packet<DataAckPacketType, CommandPacketType> {
  static constexpr std::string_view kTypeStr = "dataack";
  std::string Type{kTypeStr};
  CommandKey CK;
  int64_t FdNum = 0;
  int64_t AckLen = 0;
  std::string Error;

  CommandKey GetCK() const override { return CK; }
  std::string String() const override;
  static constexpr auto Fields() {
    using P = DataAckPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("ck", &P::CK), Field("fdnum", &P::FdNum),
                           Field("acklen", &P::AckLen), Field("error", &P::Error, kOpt));
  }
};

struct DataEndPacketType : Packet<DataEndPacketType> {
  static constexpr std::string_view kTypeStr = "dataend";
  std::string Type{kTypeStr};
  CommandKey CK;
  static constexpr auto Fields() {
    return std::make_tuple(Field("type", &DataEndPacketType::Type), Field("ck", &DataEndPacketType::CK));
  }
};

struct CompGenPacketType : Packet<CompGenPacketType, RpcPacketType> {
  static constexpr std::string_view kTypeStr = "compgen";
  std::string Type{kTypeStr};
  std::string ReqId;
  std::string Prefix;
  std::string CompType;
  std::string Cwd;

  std::string GetReqId() const override { return ReqId; }
  static constexpr auto Fields() {
    using P = CompGenPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("reqid", &P::ReqId), Field("prefix", &P::Prefix),
                           Field("comptype", &P::CompType), Field("cwd", &P::Cwd));
  }
};

struct ReInitPacketType : Packet<ReInitPacketType, RpcPacketType> {
  static constexpr std::string_view kTypeStr = "reinit";
  std::string Type{kTypeStr};
  std::string ReqId;

  std::string GetReqId() const override { return ReqId; }
  static constexpr auto Fields() {
    return std::make_tuple(Field("type", &ReInitPacketType::Type), Field("reqid", &ReInitPacketType::ReqId));
  }
};

struct CmdFinalPacketType : Packet<CmdFinalPacketType, CommandPacketType> {
  static constexpr std::string_view kTypeStr = "cmdfinal";
  std::string Type{kTypeStr};
  int64_t Ts = 0;
  CommandKey CK;
  std::string Error;

  CommandKey GetCK() const override { return CK; }
  static constexpr auto Fields() {
    using P = CmdFinalPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("ts", &P::Ts), Field("ck", &P::CK),
                           Field("error", &P::Error));
  }
};

struct StreamFilePacketType : Packet<StreamFilePacketType, RpcPacketType> {
  static constexpr std::string_view kTypeStr = "streamfile";
  std::string Type{kTypeStr};
  std::string ReqId;
  std::string Path;
  // [start, end): only the bytes from offset start up to end (exclusive) or the end of the file,
  // whichever comes first; null (or empty) for the whole file. The answer's information is the
  // whole file's.
  std::optional<std::vector<int64_t>> ByteRange;
  bool StatOnly = false;  // the information alone, no data

  std::string GetReqId() const override { return ReqId; }
  static constexpr auto Fields() {
    using P = StreamFilePacketType;
    return std::make_tuple(Field("type", &P::Type), Field("reqid", &P::ReqId), Field("path", &P::Path),
                           Field("byterange", &P::ByteRange), Field("statonly", &P::StatOnly, kOpt));
  }
};

struct StreamFileResponseType : Packet<StreamFileResponseType, RpcResponsePacketType> {
  static constexpr std::string_view kTypeStr = "streamfileresp";
  std::string Type{kTypeStr};
  std::string RespId;
  bool Done = false;
  std::optional<FileInfo> Info;
  std::string Error;

  bool GetResponseDone() const override { return Done; }
  std::string GetResponseId() const override { return RespId; }
  static constexpr auto Fields() {
    using P = StreamFileResponseType;
    return std::make_tuple(Field("type", &P::Type), Field("respid", &P::RespId), Field("done", &P::Done, kOpt),
                           Field("info", &P::Info, kOpt), Field("error", &P::Error, kOpt));
  }
};

// An AI answer (or part of one); kept as packet lines in a command's output file, never sent.
struct OpenAIPacketType : Packet<OpenAIPacketType> {
  static constexpr std::string_view kTypeStr = "openai";
  std::string Type{kTypeStr};
  std::string Model;
  int64_t Created = 0;
  std::string FinishReason;
  std::optional<OpenAIUsageType> Usage;
  int64_t Index = 0;
  std::string Text;
  std::string Error;

  static constexpr auto Fields() {
    using P = OpenAIPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("model", &P::Model, kOpt),
                           Field("created", &P::Created, kOpt), Field("finish_reason", &P::FinishReason, kOpt),
                           Field("usage", &P::Usage, kOpt), Field("index", &P::Index, kOpt),
                           Field("text", &P::Text, kOpt), Field("error", &P::Error, kOpt));
  }
};

struct FileDataPacketType : Packet<FileDataPacketType, RpcResponsePacketType> {
  static constexpr std::string_view kTypeStr = "filedata";
  std::string Type{kTypeStr};
  std::string RespId;
  std::optional<std::string> Data;  // bytes; null when absent
  bool Eof = false;
  std::string Error;

  bool GetResponseDone() const override { return Eof || !Error.empty(); }
  std::string GetResponseId() const override { return RespId; }
  static constexpr auto Fields() {
    using P = FileDataPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("respid", &P::RespId), Field("data", &P::Data, kBytes),
                           Field("eof", &P::Eof, kOpt), Field("error", &P::Error, kOpt));
  }
};

struct WriteFilePacketType : Packet<WriteFilePacketType, RpcPacketType> {
  static constexpr std::string_view kTypeStr = "writefile";
  std::string Type{kTypeStr};
  std::string ReqId;
  bool UseTemp = false;
  std::string Path;

  std::string GetReqId() const override { return ReqId; }
  static constexpr auto Fields() {
    using P = WriteFilePacketType;
    return std::make_tuple(Field("type", &P::Type), Field("reqid", &P::ReqId), Field("usetemp", &P::UseTemp, kOpt),
                           Field("path", &P::Path));
  }
};

// The answer id travels under the key "reqid" in the two write-file answers.
struct WriteFileReadyPacketType : Packet<WriteFileReadyPacketType, RpcResponsePacketType> {
  static constexpr std::string_view kTypeStr = "writefileready";
  std::string Type{kTypeStr};
  std::string RespId;
  std::string Error;

  bool GetResponseDone() const override { return !Error.empty(); }
  std::string GetResponseId() const override { return RespId; }
  static constexpr auto Fields() {
    using P = WriteFileReadyPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("reqid", &P::RespId), Field("error", &P::Error, kOpt));
  }
};

struct WriteFileDonePacketType : Packet<WriteFileDonePacketType, RpcResponsePacketType> {
  static constexpr std::string_view kTypeStr = "writefiledone";
  std::string Type{kTypeStr};
  std::string RespId;
  std::string Error;

  bool GetResponseDone() const override { return true; }
  std::string GetResponseId() const override { return RespId; }
  static constexpr auto Fields() {
    using P = WriteFileDonePacketType;
    return std::make_tuple(Field("type", &P::Type), Field("reqid", &P::RespId), Field("error", &P::Error, kOpt));
  }
};

// ---------------------------------------------------------------- constructors

// Requests get a new random request id.
std::shared_ptr<RunPacketType> MakeRunPacket();
std::shared_ptr<ReInitPacketType> MakeReInitPacket();
std::shared_ptr<CompGenPacketType> MakeCompGenPacket();
std::shared_ptr<StreamFilePacketType> MakeStreamFilePacket();
std::shared_ptr<WriteFilePacketType> MakeWriteFilePacket();
// A file-data packet answering the given request.
std::shared_ptr<FileDataPacketType> MakeFileDataPacket(std::string_view reqId);
// Keyed by ck, stamped with the current time in milliseconds.
std::shared_ptr<CmdDonePacketType> MakeCmdDonePacket(const CommandKey& ck);
std::shared_ptr<DataPacketType> MakeDataPacket();
std::shared_ptr<DataAckPacketType> MakeDataAckPacket();
std::shared_ptr<DataEndPacketType> MakeDataEndPacket();
std::shared_ptr<SpecialInputPacketType> MakeSpecialInputPacket();
std::shared_ptr<OpenAIPacketType> MakeOpenAIPacket();
std::shared_ptr<RawPacketType> MakeRawPacket(std::string_view data);

// ---------------------------------------------------------------- registry

using PacketFactory = std::function<PacketPtr()>;

// Adds or replaces a type; meant for start-up (the front end adds its own message types).
void RegisterPacketType(const std::string& typeStr, PacketFactory factory);
template <class T>
void RegisterPacketType(const std::string& typeStr = std::string(T::kTypeStr)) {
  RegisterPacketType(typeStr, [] { return std::make_shared<T>(); });
}
// A copy of the registry: type string to factory.
std::map<std::string, PacketFactory> TypeStrToFactory();
// A new empty record of the registered type, or "invalid packet type '%s'".
errs::Result<PacketPtr> MakePacket(std::string_view typeStr);
// The packet one JSON object describes.
errs::Result<PacketPtr> ParseJsonPacket(std::string_view jsonBytes);
// A "data" packet in the exact form the packet writer gives it (members in field order, no white
// space, strings of plain printable ASCII without escapes), read without building a JSON value;
// nullptr for any other text, which the general reader then takes. Either reader gives the same
// packet for the same text.
std::shared_ptr<DataPacketType> ParseDataPacketFast(std::string_view jsonBytes);

// ---------------------------------------------------------------- packet lines

// The failure of writing one packet.
struct SendError {
  bool IsWriteError = false;
  bool IsMarshalError = false;
  std::string PacketType;
  errs::Error Err;

  // "SendPacket marshal-error '%s' packet: %v", "SendPacket write-error packet[%s]: %v", or the
  // cause's own text.
  std::string Error() const;
  errs::Error Unwrap() const { return Err; }
  // As an error value: the text above, wrapping the cause.
  errs::Error AsError() const { return errs::Error(Error(), Err); }
};

// The packet line of a packet: "\n##<len><json>\n". Every non-ASCII character of the JSON is
// written as a \u escape, so the line is printable ASCII; any byte that still is not printable
// ASCII, newline or carriage return becomes "?". On failure *detail (when given) says why.
errs::Result<std::string> MarshalPacket(const PacketType* p, SendError* detail = nullptr);
inline errs::Result<std::string> MarshalPacket(const PacketPtr& p, SendError* detail = nullptr) {
  return MarshalPacket(p.get(), detail);
}
// MarshalPacket appending the line to out (left as it was on failure), for writers that gather
// several lines into one write.
errs::Error AppendPacketLine(std::string& out, const PacketType* p, SendError* detail = nullptr);

// Writes one packet line to fd (the whole line, retrying short writes). No packet writes nothing.
errs::Error SendPacket(int fd, const PacketType* p, SendError* detail = nullptr);
inline errs::Error SendPacket(int fd, const PacketPtr& p, SendError* detail = nullptr) {
  return SendPacket(fd, p.get(), detail);
}
// The cleaning of a packet line's text in place: every byte of s[0..n) that is not printable
// ASCII, newline or carriage return becomes "?".
void CleanPacketText(char* s, size_t n);

// A short text form: "nil", the record's own form, or "<type>[]".
std::string AsString(const PacketType* p);
inline std::string AsString(const PacketPtr& p) { return AsString(p.get()); }

// ---------------------------------------------------------------- helpers

// The decoded size of standard Base64 text (0 for fewer than 4 characters).
int64_t B64DecodedLen(std::string_view b64);
// "file", "command", "directory" or "variable".
bool IsValidCompGenType(std::string_view t);

}  // namespace packet
