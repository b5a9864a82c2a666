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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/b64/b64.h"
#include "platform/ctx/ctx.h"
#include "platform/proc/proc.h"
#include "platform/shquote/shquote.h"
#include "tarnshell/cmd/skiff/shellenv.h"
#include "tarnshell/cmd/skiff/runcmd.h"
#include "tarnshell/cmd/skiff/sysutil.h"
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

Agent::Agent(int inFd, int outFd) : inFd_(inFd), outFd_(outFd) {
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
}

Agent::~Agent() = default;

void Agent::send(packet::PacketPtr pk) {
  // A closed sender means the server is gone; the packet has nowhere to go.
  sender_->SendPacket(std::move(pk));
}

namespace {

// Folders of agents that were killed outright (as the server ends an agent) with commands
// running: "skiff-<pid>-*" of ours whose agent is gone.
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

errs::Result<std::string> Agent::newTempDir() {
  // One private folder per use, removed right after it.
  std::string tmpl = errs::sprintf("%s/skiff-%d-XXXXXX", tempRoot(), ::getpid());
  if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
  return errs::errorf("cannot make a temp folder: %s", errnoText(errno));
}

errs::Result<packet::ShellState> Agent::captureInitState() {
  auto dir = newTempDir();
  if (!dir.ok()) return dir.error();
  std::string file = *dir + "/init.state";
  struct RmDir {
    std::string d;
    ~RmDir() { ::rmdir(d.c_str()); }
  } rmdirLater{*dir};
  std::string capture = CaptureCommands(file);
  errs::Error lastErr;
  // First the user's login shell start-up, as an interactive shell would read it; when that
  // fails (or hangs), a plain bash.
  std::vector<std::vector<std::string>> tries = {{"bash", "-l", "-i", "-c", capture},
                                                 {"bash", "--noprofile", "--norc", "-c", capture}};
  for (auto& args : tries) {
    ::unlink(file.c_str());
    proc::Cmd c("bash", args);
    c.Dir = isDir(homeDir_) ? homeDir_ : "/";
    c.Setsid = true;  // no terminal: the start-up files cannot stop on it
    if (errs::Error e = c.Start()) {
      lastErr = e;
      continue;
    }
    auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(InitCaptureTimeoutSec));
    auto st = c.Wait(cx);
    if (!st.ok()) {
      ::kill(-c.Pid(), SIGKILL);
      c.Kill();
      c.Wait();
      lastErr = errs::New("shell start-up timed out");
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

std::shared_ptr<packet::InitPacketType> Agent::makeInitPacket(const std::string& respId) {
  auto p = std::make_shared<packet::InitPacketType>();
  p->RespId = respId;
  p->Version = std::string(SkiffVersion);
  p->HomeDir = homeDir_;
  p->User = user_;
  p->HostName = hostName_;
  p->UName = UNameStr();
  p->Shell = "bash";
  auto st = captureInitState();
  if (st.ok()) {
    p->State = std::make_shared<packet::ShellState>(*st);
    std::lock_guard<std::mutex> lk(m_);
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
  sender_ = packet::MakePacketSender(outFd_);
  sweepTempDirs();
  send(makeInitPacket(""));

  auto parser = packet::MakePacketParser(inFd_, false);
  for (;;) {
    auto r = parser->MainCh().recv(ctx::Context());
    if (!r.ok() || !r->has_value()) break;
    packet::PacketPtr pk = std::move(**r);
    ctx::RunGuarded("skiff packet", [&] { dispatch(pk); });
  }
  shutdown();
  sender_->Close();
  auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(5));
  sender_->WaitDone(cx);
  return 0;
}

void Agent::shutdown() {
  std::vector<std::shared_ptr<RunningCmd>> cmds;
  {
    std::lock_guard<std::mutex> lk(m_);
    for (auto& [k, c] : cmds_) cmds.push_back(c);
  }
  for (auto& c : cmds) c->killAll();
  for (auto& [id, w] : writes_) {
    if (w.fd >= 0) ::close(w.fd);
    if (!w.tmpPath.empty()) ::unlink(w.tmpPath.c_str());
  }
  writes_.clear();
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return cmds_.empty() && tasks_ == 0; });
}

void Agent::cmdFinished(const std::string& ck) {
  std::lock_guard<std::mutex> lk(m_);
  cmds_.erase(ck);
  cv_.notify_all();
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
  if (t == "dataack" || t == "dataend" || t == "raw") return;
  if (auto rpc = std::dynamic_pointer_cast<packet::RpcPacketType>(pk))
    return sendErrorResp(rpc->GetReqId(), errs::sprintf("invalid packet type '%s' for skiff", t));
  auto m = std::make_shared<packet::MessagePacketType>();
  m->Message = errs::sprintf("skiff ignored packet %s", packet::AsString(pk));
  send(m);
}

void Agent::handleReInit(const std::shared_ptr<packet::ReInitPacketType>& pk) {
  {
    std::lock_guard<std::mutex> lk(m_);
    tasks_++;
  }
  std::string reqId = pk->ReqId;
  std::thread([this, reqId] {
    ctx::RunGuarded("skiff reinit", [&] { send(makeInitPacket(reqId)); });
    std::lock_guard<std::mutex> lk(m_);
    tasks_--;
    cv_.notify_all();
  }).detach();
}

void Agent::handleCompGen(const std::shared_ptr<packet::CompGenPacketType>& pk) {
  if (!packet::IsValidCompGenType(pk->CompType))
    return sendErrorResp(pk->ReqId, errs::sprintf("invalid compgen type '%s'", pk->CompType));
  {
    std::lock_guard<std::mutex> lk(m_);
    tasks_++;
  }
  std::thread([this, pk] {
    ctx::RunGuarded("skiff compgen", [&] {
      std::optional<packet::ShellState> st;
      {
        std::lock_guard<std::mutex> lk(m_);
        st = initState_;
      }
      // Commands and variables as the user's shell knows them: the start-up state restored.
      std::string script = "exec 2>/dev/null\n";
      if (st && (pk->CompType == "command" || pk->CompType == "variable")) script += RestoreCommands(*st);
      script += CompGenCommands(pk->CompType) + "\n";
      proc::Cmd c("bash", {"bash", "--noprofile", "--norc", "-c", script, "bash", pk->Prefix});
      c.Dir = isDir(pk->Cwd) ? pk->Cwd : (isDir(homeDir_) ? homeDir_ : "/");
      c.Setsid = true;
      auto [cx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(10));
      auto [out, err] = c.CombinedOutput(cx);
      if (err && out.empty()) {
        sendErrorResp(pk->ReqId, errs::sprintf("compgen failed: %v", err));
        return;
      }
      std::set<std::string> uniq;
      size_t start = 0;
      for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '\0') {
          if (i > start) uniq.insert(out.substr(start, i - start));
          start = i + 1;
        }
      }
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
      r->RespId = pk->ReqId;
      r->Success = true;
      boost::json::object data;
      data["comps"] = std::move(comps);
      data["hasmore"] = hasMore;
      r->Data = std::move(data);
      send(r);
    });
    std::lock_guard<std::mutex> lk(m_);
    tasks_--;
    cv_.notify_all();
  }).detach();
}

}  // namespace skiff
