#include "tarnshell/pkg/packet/packet.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/ctx/ctx.h"
#include "platform/tsa/thread_annotations.h"
#include "platform/uuid/uuid.h"

namespace packet {

// ---------------------------------------------------------------- text forms

std::string ResponsePacketType::String() const {
  if (Success) return "response[success]";
  return errs::sprintf("response[error:%s]", Error);
}

std::string CmdErrorPacketType::String() const { return errs::sprintf("error[%s]", Error); }

std::string MessagePacketType::String() const { return errs::sprintf("messsage[%s]", Message); }

std::string RawPacketType::String() const { return errs::sprintf("raw[%s]", Data); }

void DataPacketType::PrepareSend() {
  if (RawData.empty()) return;
  if (Data64.empty())
    Data64 = b64::Encode(RawData);  // the usual case: no second copy of the encoding
  else
    Data64 += b64::Encode(RawData);
  RawData.clear();
}

std::string DataPacketType::String() const {
  std::string eofStr = Eof ? ", eof" : "";
  std::string errStr = Error.empty() ? "" : errs::sprintf(", err=%s", Error);
  return errs::sprintf("data[fd=%d, len=%d%s%s]", FdNum, B64DecodedLen(Data64), eofStr, errStr);
}

std::string DataAckPacketType::String() const {
  std::string errStr = Error.empty() ? "" : errs::sprintf(" err=%s", Error);
  return errs::sprintf("ack[fd=%d, acklen=%d%s]", FdNum, AckLen, errStr);
}

std::string AsString(const PacketType* p) {
  if (!p) return "nil";
  return p->String();
}

errs::Error Err(const ResponsePacketType* resp) {
  if (!resp) return errs::New("no response received");
  if (resp->Success) return {};
  if (resp->Error.empty()) return errs::New("rpc failed");
  return errs::New(resp->Error);
}

// ---------------------------------------------------------------- constructors

std::shared_ptr<RunPacketType> MakeRunPacket() {
  auto p = std::make_shared<RunPacketType>();
  p->ReqId = uuid::NewV4();
  return p;
}

std::shared_ptr<ReInitPacketType> MakeReInitPacket() {
  auto p = std::make_shared<ReInitPacketType>();
  p->ReqId = uuid::NewV4();
  return p;
}

std::shared_ptr<CompGenPacketType> MakeCompGenPacket() {
  auto p = std::make_shared<CompGenPacketType>();
  p->ReqId = uuid::NewV4();
  return p;
}

std::shared_ptr<StreamFilePacketType> MakeStreamFilePacket() {
  auto p = std::make_shared<StreamFilePacketType>();
  p->ReqId = uuid::NewV4();
  return p;
}

std::shared_ptr<WriteFilePacketType> MakeWriteFilePacket() {
  auto p = std::make_shared<WriteFilePacketType>();
  p->ReqId = uuid::NewV4();
  return p;
}

std::shared_ptr<FileDataPacketType> MakeFileDataPacket(std::string_view reqId) {
  auto p = std::make_shared<FileDataPacketType>();
  p->RespId = std::string(reqId);
  return p;
}

std::shared_ptr<CmdDonePacketType> MakeCmdDonePacket(const CommandKey& ck) {
  auto p = std::make_shared<CmdDonePacketType>();
  p->CK = ck;
  p->Ts = ctx::NowMs();
  return p;
}

std::shared_ptr<DataPacketType> MakeDataPacket() { return std::make_shared<DataPacketType>(); }
std::shared_ptr<DataAckPacketType> MakeDataAckPacket() { return std::make_shared<DataAckPacketType>(); }
std::shared_ptr<DataEndPacketType> MakeDataEndPacket() { return std::make_shared<DataEndPacketType>(); }
std::shared_ptr<SpecialInputPacketType> MakeSpecialInputPacket() {
  return std::make_shared<SpecialInputPacketType>();
}
std::shared_ptr<OpenAIPacketType> MakeOpenAIPacket() { return std::make_shared<OpenAIPacketType>(); }

std::shared_ptr<RawPacketType> MakeRawPacket(std::string_view data) {
  auto p = std::make_shared<RawPacketType>();
  p->Data = std::string(data);
  return p;
}

// ---------------------------------------------------------------- registry

namespace {

struct Registry {
  tsa::SharedMutex mu;
  std::map<std::string, PacketFactory> factories GUARDED_BY(mu);

  template <class T>
  void add() REQUIRES(mu) {
    factories[std::string(T::kTypeStr)] = [] { return std::make_shared<T>(); };
  }

  Registry() {
    tsa::WriterLock lk(mu);  // nobody else sees it yet: for the analysis
    add<RunPacketType>();
    add<PingPacketType>();
    add<ResponsePacketType>();
    add<DonePacketType>();
    add<CmdErrorPacketType>();
    add<MessagePacketType>();
    add<CmdStartPacketType>();
    add<CmdDonePacketType>();
    add<GetCmdPacketType>();
    add<UntailCmdPacketType>();
    add<InitPacketType>();
    add<CdPacketType>();
    add<CmdDataPacketType>();
    add<RawPacketType>();
    add<SpecialInputPacketType>();
    add<DataPacketType>();
    add<DataAckPacketType>();
    add<DataEndPacketType>();
    add<CompGenPacketType>();
    add<ReInitPacketType>();
    add<CmdFinalPacketType>();
    add<StreamFilePacketType>();
    add<StreamFileResponseType>();
    add<OpenAIPacketType>();
    add<FileDataPacketType>();
    add<WriteFilePacketType>();
    add<WriteFileReadyPacketType>();
    add<WriteFileDonePacketType>();
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterPacketType(const std::string& typeStr, PacketFactory factory) {
  Registry& r = registry();
  tsa::WriterLock lk(r.mu);
  r.factories[typeStr] = std::move(factory);
}

std::map<std::string, PacketFactory> TypeStrToFactory() {
  Registry& r = registry();
  tsa::ReaderLock lk(r.mu);
  return r.factories;
}

errs::Result<PacketPtr> MakePacket(std::string_view typeStr) {
  PacketFactory f;
  {
    Registry& r = registry();
    tsa::ReaderLock lk(r.mu);
    auto it = r.factories.find(std::string(typeStr));
    if (it != r.factories.end()) f = it->second;
  }
  if (!f) return errs::errorf("invalid packet type '%s'", typeStr);
  PacketPtr p = f();
  if (!p) return errs::errorf("invalid packet type '%s'", typeStr);
  return p;
}

namespace {
// Takes lit from the front of s.
bool take(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Takes a string's plain text up to its closing quote from the front of s.
bool takePlainString(std::string_view& s, std::string_view& out) {
  size_t q = s.find('"');
  if (q == std::string_view::npos || !json::IsPlainText(s.substr(0, q))) return false;
  out = s.substr(0, q);
  s.remove_prefix(q + 1);
  return true;
}

// Takes an integer written as the packet writer writes one (no leading zeros, at most 18
// digits, so it fits an int64).
bool takeInt(std::string_view& s, int64_t& out) {
  size_t i = 0;
  bool neg = !s.empty() && s[0] == '-';
  if (neg) i++;
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 18) v = v * 10 + (s[i++] - '0');
  size_t digits = i - start;
  if (digits == 0 || (digits > 1 && s[start] == '0') || (i < s.size() && s[i] >= '0' && s[i] <= '9'))
    return false;
  if (neg && v == 0) return false;  // "-0" is read as a double
  out = neg ? -v : v;
  s.remove_prefix(i);
  return true;
}
}  // namespace

std::shared_ptr<DataPacketType> ParseDataPacketFast(std::string_view jsonBytes) {
  std::string_view s = jsonBytes, ck, data64, error;
  int64_t fdNum = 0;
  bool eof = false;
  if (!take(s, R"({"type":"data","ck":")") || !takePlainString(s, ck) || !take(s, R"(,"fdnum":)") ||
      !takeInt(s, fdNum) || !take(s, R"(,"data64":")") || !takePlainString(s, data64))
    return nullptr;
  if (take(s, R"(,"eof":true)")) eof = true;
  if (take(s, R"(,"error":")") && !takePlainString(s, error)) return nullptr;
  if (s != "}") return nullptr;
  // The registry decides what "data" makes; another record than ours takes the general path.
  auto made = MakePacket(DataPacketType::kTypeStr);
  if (!made.ok()) return nullptr;
  auto p = std::dynamic_pointer_cast<DataPacketType>(std::move(made).value());
  if (!p) return nullptr;
  p->CK = base::CommandKey(std::string(ck));
  p->FdNum = fdNum;
  p->Data64.assign(data64);
  p->Eof = eof;
  p->Error.assign(error);
  return p;
}

errs::Result<PacketPtr> ParseJsonPacket(std::string_view jsonBytes) {
  // Output pieces are most of what an agent sends: their usual form is read directly.
  if (auto d = ParseDataPacketFast(jsonBytes)) return PacketPtr(std::move(d));
  auto parsed = json::Parse(jsonBytes);
  if (!parsed.ok()) return parsed.error();
  auto obj = json::AsObject(*parsed, "BarePacketType");
  if (!obj.ok()) return obj.error();
  BarePacketType bare;
  if (auto e = bare.read_json(**obj)) return e;
  if (bare.Type.empty()) return errs::New("received packet with no type");
  auto made = MakePacket(bare.Type);
  if (!made.ok()) return made.error();
  PacketPtr p = std::move(made).value();
  if (auto e = p->read_json(**obj)) return errs::errorf("unmarshaling %q packet: %v", bare.Type, e);
  return p;
}

// ---------------------------------------------------------------- packet lines

std::string SendError::Error() const {
  if (IsMarshalError) return errs::sprintf("SendPacket marshal-error '%s' packet: %v", PacketType, Err);
  if (IsWriteError) return errs::sprintf("SendPacket write-error packet[%s]: %v", PacketType, Err);
  return Err.message();
}

errs::Result<std::string> MarshalPacket(const PacketType* p, SendError* detail) {
  std::string line;
  if (errs::Error e = AppendPacketLine(line, p, detail)) return e;
  return line;
}

namespace {
// Appends the line of a data packet whose texts need no escaping (a command key, Base64) straight
// to out: the length is known beforehand, so the output's Base64 is copied once, into out, instead
// of into a JSON text of its own first. The same bytes as the general writer; false (and nothing
// appended) for any other packet.
bool appendDataLineFast(std::string& out, const PacketType* p) {
  if (typeid(*p) != typeid(DataPacketType)) return false;
  const auto& d = dynamic_cast<const DataPacketType&>(*p);  // a virtual base: no static_cast
  const std::string& ck = d.CK.str();
  if (!json::IsPlainText(d.Type) || !json::IsPlainText(ck) || !json::IsPlainText(d.Data64) ||
      !json::IsPlainText(d.Error))
    return false;
  const std::string fdNum = std::to_string(d.FdNum);
  constexpr std::string_view kType = R"({"type":")", kCK = R"(","ck":")", kFd = R"(","fdnum":)",
                             kData = R"(,"data64":")", kEof = R"(,"eof":true)", kErr = R"(,"error":")";
  size_t len = kType.size() + d.Type.size() + kCK.size() + ck.size() + kFd.size() + fdNum.size() + kData.size() +
               d.Data64.size() + 1 + (d.Eof ? kEof.size() : 0) + 1;
  if (!d.Error.empty()) len += kErr.size() + d.Error.size() + 1;
  const std::string lenText = std::to_string(len);
  out.reserve(out.size() + 3 + lenText.size() + len + 1);
  out += "\n##";
  out += lenText;
  out += kType;
  out += d.Type;
  out += kCK;
  out += ck;
  out += kFd;
  out += fdNum;
  out += kData;
  out += d.Data64;
  out += '"';
  if (d.Eof) out += kEof;
  if (!d.Error.empty()) {
    out += kErr;
    out += d.Error;
    out += '"';
  }
  out += "}\n";
  return true;
}
}  // namespace

errs::Error AppendPacketLine(std::string& out, const PacketType* p, SendError* detail) {
  if (!p) return errs::New("invalid nil packet");
  if (appendDataLineFast(out, p)) return {};
  // Packet mode escapes every non-ASCII character, so user text (paths, commands, prompts)
  // reaches the peer intact instead of as "?" bytes.
  json::Writer w(json::Mode::Packet);
  p->write_json(w);
  if (w.error() || !w.complete()) {
    SendError se;
    se.IsMarshalError = true;
    se.PacketType = p->GetType();
    se.Err = w.error() ? w.error() : errs::New("incomplete JSON text");
    if (detail) *detail = se;
    return se.AsError();
  }
  const std::string& text = w.str();
  out.reserve(out.size() + text.size() + 24);
  out += "\n##";
  out += std::to_string(text.size());
  size_t start = out.size();
  out += text;
  // Anything that still is not printable ASCII would break the line framing; the replacement
  // keeps the byte count, so the length stays true.
  CleanPacketText(out.data() + start, text.size());
  out += '\n';
  return {};
}

namespace {
inline void cleanByte(char& c) {
  auto u = static_cast<unsigned char>(c);
  if ((u < 0x20 && u != '\n' && u != '\r') || u > 0x7E) c = '?';
}

// Whether the 32 bytes at p are all printable ASCII (in vector compares).
inline bool printableBlock(const char* p) {
  typedef unsigned char V __attribute__((vector_size(16)));
  V a, b;
  std::memcpy(&a, p, 16);
  std::memcpy(&b, p + 16, 16);
  auto m = (a < 0x20) | (a > 0x7E) | (b < 0x20) | (b > 0x7E);
  uint64_t w[2];
  std::memcpy(w, &m, 16);
  return (w[0] | w[1]) == 0;
}
}  // namespace

void CleanPacketText(char* s, size_t n) {
  // A block of printable ASCII (the normal case, as the packet writer escapes the rest) is passed
  // over whole; only a word with an offending byte is looked into.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  while (i + 32 <= n && printableBlock(s + i)) i += 32;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    uint64_t below = (w - 0x20 * kOnes) & ~w & kHigh;  // some byte < 0x20
    uint64_t above = (w + 0x01 * kOnes) | w;            // some byte >= 0x7F sets its high bit
    if (((above & kHigh) | below) == 0) continue;
    for (size_t k = i; k < i + 8; k++) cleanByte(s[k]);
  }
  for (; i < n; i++) cleanByte(s[i]);
}

errs::Error SendPacket(int fd, const PacketType* p, SendError* detail) {
  if (!p) return {};
  SendError mse;
  auto line = MarshalPacket(p, &mse);
  if (!line.ok()) {
    if (detail) *detail = mse;
    return line.error();
  }
  const std::string& buf = *line;
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      SendError se;
      se.IsWriteError = true;
      se.PacketType = p->GetType();
      se.Err = errs::SysError(errs::sprintf("write fd %d", fd), errno);
      if (detail) *detail = se;
      return se.AsError();
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// ---------------------------------------------------------------- helpers

int64_t B64DecodedLen(std::string_view b64) {
  if (b64.size() < 4) return 0;
  int64_t n = static_cast<int64_t>(b64.size() / 4) * 3;
  if (b64[b64.size() - 1] == '=') n--;
  if (b64[b64.size() - 2] == '=') n--;
  return n;
}

bool IsValidCompGenType(std::string_view t) {
  return t == "file" || t == "command" || t == "directory" || t == "variable";
}

}  // namespace packet
