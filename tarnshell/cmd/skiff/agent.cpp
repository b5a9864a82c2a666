// The agent's dispatch: greeting, the packet loop, shutdown, undecodable packets, completion and
// state capture. Commands are in runcmd.cpp, file transfers in filexfer.cpp.
#include "tarnshell/cmd/skiff/agent.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/ctx/ctx.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/proc/proc.h"
#include "tarnshell/cmd/skiff/runcmd.h"
#include "tarnshell/cmd/skiff/shellenv.h"
#include "tarnshell/cmd/skiff/sysutil.h"
#include "tarnshell/pkg/binpack/binpack.h"
#include "tarnshell/pkg/packet/parser.h"

namespace skiff {

std::string UNameStr() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return std::string(u.sysname) + "|" + u.machine;
}

std::shared_ptr<packet::InitPacketType> MakeVersionInitPacket() {
  auto p = std::make_shared<packet::InitPacketType>();
  p->Version = std::string(SkiffVersion);
  return p;
}

// ---------------------------------------------------------------- the agent

Agent::Agent(int inFd, int outFd, GroupGuard guard) : inFd_(inFd), outFd_(outFd), guard_(std::move(guard)) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) {
    user_ = res->pw_name;
    homeDir_ = res->pw_dir;
  }
  if (const char* h = ::getenv("HOME"); h && *h) homeDir_ = h;
  if (homeDir_.empty()) homeDir_ = "/";
  umask_ = ::umask(022);
  ::umask(umask_);
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) hostName_ = host;
  std::tie(life_, endLife_) = ctx::WithCancel(ctx::Context());
}

Agent::~Agent() {
  endLife_();
  tasks_.Join();
}

void Agent::send(packet::PacketPtr pk) {
  // A closed output means the server is gone; the packet has nowhere to go.
  (void)out_->SendPacket(std::move(pk));
}

errs::Error Agent::sendCtx(const ctx::Context& c, packet::PacketPtr pk) { return out_->SendPacketCtx(c, std::move(pk)); }

std::optional<packet::ShellState> Agent::initState() {
  tsa::Lock lk(m_);
  return initState_;
}

namespace {

// Folders of agents that were killed outright (as the server ends an agent): "skiff-<pid>-*" of
// ours whose agent is gone.
void sweepTempDirs() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(tempRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("skiff-", 0) != 0) continue;
    size_t dash = name.find('-', 6);
    if (dash == std::string::npos || dash == 6) continue;
    std::string pidText = name.substr(6, dash - 6);
    if (pidText.find_first_not_of("0123456789") != std::string::npos || pidText.size() > 9) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    pid_t pid = static_cast<pid_t>(std::stol(pidText));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

}  // namespace

errs::Result<std::string> Agent::newTempName() {
  tsa::Lock lk(tempM_);
  // A temp cleaner may have removed the folder from under a long-lived agent: make it again.
  if (!tempDir_.empty() && !isDir(tempDir_)) tempDir_.clear();
  if (tempDir_.empty()) {
    std::string tmpl = errs::sprintf("%s/skiff-%d-XXXXXX", tempRoot(), ::getpid());
    if (::mkdtemp(tmpl.data()) == nullptr) return errs::errorf("cannot make a temp folder: %s", errs::SysText(errno));
    tempDir_ = tmpl;
  }
  return errs::sprintf("%s/%d", tempDir_, ++tempSeq_);
}

std::string Agent::bashPath() {
  tsa::Lock lk(tempM_);
  if (bashPath_.empty()) {
    auto p = proc::LookPath("bash");
    if (!p.ok()) return "bash";  // the start then says why
    bashPath_ = *p;
  }
  return bashPath_;
}

errs::Result<packet::ShellState> Agent::captureInitState(const ctx::Context& life) {
  auto name = newTempName();
  if (!name.ok()) return name.error();
  std::string file = *name + ".state";
  std::string capture = CaptureCommands(file);
  errs::Error lastErr;
  // First the user's login shell start-up, as an interactive shell would read it; when that
  // fails (or hangs), a plain bash.
  std::vector<std::vector<std::string>> tries = {{"bash", "-l", "-i", "-c", capture},
                                                 {"bash", "--noprofile", "--norc", "-c", capture}};
  for (auto& args : tries) {
    ::unlink(file.c_str());
    proc::Cmd c(bashPath(), args);
    c.Dir = isDir(homeDir_) ? homeDir_ : "/";
    c.Setsid = true;  // no terminal: the start-up files cannot stop on it
    if (errs::Error e = c.Start()) {
      lastErr = e;
      continue;
    }
    auto [cx, cancel] = ctx::WithTimeout(life, std::chrono::seconds(InitCaptureTimeoutSec));
    auto st = c.Wait(cx);
    if (!st.ok()) {
      ::kill(-c.Pid(), SIGKILL);
      // Best effort: it may have ended meanwhile; the wait only reaps it.
      (void)c.Kill();
      (void)c.Wait();
      lastErr = life.err() ? life.err() : errs::New("shell start-up timed out");
      if (life.err()) break;
      continue;
    }
    auto data = readFile(file);
    ::unlink(file.c_str());
    if (!data.ok()) {
      lastErr = data.error();
      continue;
    }
    auto parsed = ParseCapture(*data);
    if (parsed.ok()) return parsed;
    lastErr = parsed.error();
  }
  return errs::errorf("cannot capture shell state: %v", lastErr);
}

std::shared_ptr<packet::InitPacketType> Agent::makeInitPacket(const ctx::Context& c, const std::string& respId) {
  auto p = std::make_shared<packet::InitPacketType>();
  p->RespId = respId;
  p->Version = std::string(SkiffVersion);
  p->HomeDir = homeDir_;
  p->User = user_;
  p->HostName = hostName_;
  p->UName = UNameStr();
  p->Shell = "bash";
  auto st = captureInitState(c);
  if (st.ok()) {
    p->State = std::make_shared<packet::ShellState>(*st);
    tsa::Lock lk(m_);
    initState_ = *st;
  } else {
    auto es = std::make_shared<packet::ShellState>();
    es->Cwd = homeDir_;
    es->Error = st.error().message();
    p->State = es;
  }
  return p;
}

int Agent::Run() {
  ::signal(SIGPIPE, SIG_IGN);
  // A command's output goes out in packets of up to 87 KiB of text: in a pipe of the usual
  // 64 KiB, the writer would wait for the server within every packet.
  growPipe(outFd_, 1 << 20);
  out_ = packet::MakePacketSender(outFd_, [](packet::PacketSender*, packet::PacketPtr p, errs::Error e) {
    tlog::Printf("[error] skiff cannot write packet %s: %v\n", packet::AsString(p), e);
  });
  sweepTempDirs();
  send(makeInitPacket(life_, ""));

  // The server acknowledges every output piece; nothing here acts on that.
  packet::PacketParserOpts popts;
  popts.DropTypes = {std::string(packet::DataAckPacketType::kTypeStr)};
  auto parser = packet::MakePacketParser(inFd_, false, popts);
  for (;;) {
    auto r = parser->MainCh().recv(ctx::Context());
    if (!r.ok() || !r->has_value()) break;
    packet::PacketPtr pk = std::move(**r);
    (void)ctx::RunGuarded("skiff packet", [&] { dispatch(pk); });  // it logs a failure itself
  }
  parser->Close();
  parser.reset();
  shutdown();
  return 0;
}

void Agent::shutdown() {
  // Streams, completions and captures stop; commands are ended outright.
  endLife_();
  std::vector<std::shared_ptr<RunningCmd>> cmds;
  {
    tsa::Lock lk(m_);
    for (auto& [k, c] : cmds_) cmds.push_back(c);
  }
  for (auto& c : cmds) c->Kill();
  abandonWrites();
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(10));
  if (tasks_.Wait(cx)) tlog::Print("[error] skiff: tasks still running 10s after the input ended\n");
  tasks_.Join();
  // Everything the tasks queued (their commands' ends) goes out before the agent exits.
  out_->Close();
  (void)out_->WaitDone(ctx::Context());  // the background context never ends: only the writer does
  tsa::Lock lk(tempM_);
  if (!tempDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
}

void Agent::cmdFinished(const std::string& ck, const RunningCmd* rc) {
  tsa::Lock lk(m_);
  auto it = cmds_.find(ck);
  if (it != cmds_.end() && it->second.get() == rc) cmds_.erase(it);
}

void Agent::sendErrorResp(const std::string& reqId, const std::string& err) {
  auto r = std::make_shared<packet::ResponsePacketType>();
  r->RespId = reqId;
  r->Success = false;
  r->Error = err;
  send(r);
}

void Agent::dispatch(const packet::PacketPtr& pk) {
  const std::string t = pk->GetType();
  if (t == "run") return handleRun(std::dynamic_pointer_cast<packet::RunPacketType>(pk));
  if (t == "data") return handleData(std::dynamic_pointer_cast<packet::DataPacketType>(pk));
  if (t == "sinput") return handleSpecialInput(std::dynamic_pointer_cast<packet::SpecialInputPacketType>(pk));
  if (t == "reinit") return handleReInit(std::dynamic_pointer_cast<packet::ReInitPacketType>(pk));
  if (t == "compgen") return handleCompGen(std::dynamic_pointer_cast<packet::CompGenPacketType>(pk));
  if (t == "streamfile") return handleStreamFile(std::dynamic_pointer_cast<packet::StreamFilePacketType>(pk));
  if (t == "writefile") return handleWriteFile(std::dynamic_pointer_cast<packet::WriteFilePacketType>(pk));
  if (t == "filedata") return handleFileData(std::dynamic_pointer_cast<packet::FileDataPacketType>(pk));
  if (t == "raw") return handleUndecodable(std::dynamic_pointer_cast<packet::RawPacketType>(pk)->Data);
  if (t == "dataend") return;  // acknowledgements never get here: the reader drops them
  if (auto rpc = std::dynamic_pointer_cast<packet::RpcPacketType>(pk))
    return sendErrorResp(rpc->GetReqId(), errs::sprintf("invalid packet type '%s' for skiff", t));
  auto m = std::make_shared<packet::MessagePacketType>();
  m->Message = errs::sprintf("skiff ignored packet %s", packet::AsString(pk));
  send(m);
}

namespace {

// The text member key of o, found as the packet decoder finds its fields.
std::optional<std::string> textMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = json::Find(o, key);
  if (v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

}  // namespace

void Agent::handleUndecodable(const std::string& line) {
  size_t js = 0;
  // Lines that are not packet lines are no requests: nobody waits for an answer to them.
  if (!packet::IsPacketLine(line, &js)) return;
  std::string_view text = std::string_view(line).substr(js);
  auto decoded = packet::ParseJsonPacket(text);
  errs::Error fault = decoded.ok() ? errs::New("packet cannot be decoded") : decoded.error();
  auto v = json::Parse(text);
  std::optional<std::string> type, reqId, respId, ck;
  if (v && v->is_object()) {
    const auto& o = v->as_object();
    type = textMember(o, "type");
    reqId = textMember(o, "reqid");
    respId = textMember(o, "respid");
    ck = textMember(o, "ck");
  }
  if (reqId && !reqId->empty() && type != "writefileready" && type != "writefiledone")
    return sendErrorResp(*reqId, errs::sprintf("invalid packet: %v", fault));
  tlog::Printf("skiff: cannot decode packet: %v\n", fault);
  if (type == "filedata" && respId) {
    // A lost piece of a file fails its write: the rest must not be reported as the whole file.
    return endWrite(*respId, errs::sprintf("filedata packet lost: %v", fault));
  }
  if (type == "filedata" || !type) {
    // Whose piece it may have been is unknown: no write in progress may end as a success.
    std::vector<std::string> ids;
    for (const auto& [id, w] : writes_) ids.push_back(id);
    for (const auto& id : ids) endWrite(id, errs::sprintf("a packet was lost while writing: %v", fault));
    return;
  }
  if (type == "data" && ck && !ck->empty()) {
    auto ack = packet::MakeDataAckPacket();
    ack->CK = base::CommandKey(*ck);
    ack->Error = errs::sprintf("input lost: %v", fault);
    send(ack);
  }
}

void Agent::handleReInit(const std::shared_ptr<packet::ReInitPacketType>& pk) {
  errs::Error e = tasks_.Go("skiff reinit", [self = shared_from_this(), reqId = pk->ReqId] {
    self->send(self->makeInitPacket(self->life_, reqId));
  });
  if (e) sendErrorResp(pk->ReqId, errs::sprintf("cannot reinit: %v", e));
}

void Agent::handleCompGen(const std::shared_ptr<packet::CompGenPacketType>& pk) {
  if (!packet::IsValidCompGenType(pk->CompType))
    return sendErrorResp(pk->ReqId, errs::sprintf("invalid compgen type '%s'", pk->CompType));
  if (errs::Error e = tasks_.Go("skiff compgen", [self = shared_from_this(), pk] { self->compGen(*pk); }))
    sendErrorResp(pk->ReqId, errs::sprintf("cannot run compgen: %v", e));
}

void Agent::compGen(const packet::CompGenPacketType& pk) {
  std::optional<packet::ShellState> st = initState();
  // Commands and variables as the user's shell knows them: the start-up state restored.
  std::string script = "exec 2>/dev/null\n";
  if (st && (pk.CompType == "command" || pk.CompType == "variable")) script += RestoreCommands(*st);
  script += CompGenCommands(pk.CompType) + "\n";
  proc::Cmd c(bashPath(), {"bash", "--noprofile", "--norc", "-c", script, "bash", pk.Prefix});
  c.Dir = isDir(pk.Cwd) ? pk.Cwd : (isDir(homeDir_) ? homeDir_ : "/");
  c.Setsid = true;
  auto [cx, cancel] = ctx::WithTimeout(life_, std::chrono::seconds(10));
  auto [out, err] = c.CombinedOutput(cx);
  if (err && out.empty()) {
    sendErrorResp(pk.ReqId, errs::sprintf("compgen failed: %v", err));
    return;
  }
  std::set<std::string> uniq;
  auto words = binpack::SplitNul(out);
  words.pop_back();  // what follows the last NUL is a word cut short, or nothing
  for (auto w : words)
    if (!w.empty()) uniq.emplace(w);
  boost::json::array comps;
  bool hasMore = false;
  for (const auto& s : uniq) {
    if (comps.size() >= MaxCompGenValues) {
      hasMore = true;
      break;
    }
    comps.emplace_back(boost::json::string(s));
  }
  auto r = std::make_shared<packet::ResponsePacketType>();
  r->RespId = pk.ReqId;
  r->Success = true;
  boost::json::object data;
  data["comps"] = std::move(comps);
  data["hasmore"] = hasMore;
  r->Data = std::move(data);
  send(r);
}

}  // namespace skiff
