#include "tarnshell/pkg/packet/parser.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/log/log.h"

namespace packet {

namespace {

// One read takes what a busy peer has written since the last, up to this: several output
// packets of a fast command at once, when the pipe holds them.
constexpr size_t kReadBufSize = 256 * 1024;

// A decimal integer as a strict integer parse reads it: an optional sign, then at least one digit,
// nothing else, within int64.
bool parseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

bool IsPacketLine(std::string_view line, size_t* jsonStart) {
  if (line.substr(0, 2) != "##") return false;
  size_t brace = line.find('{');
  if (brace == std::string_view::npos) return false;
  std::string_view lenText = line.substr(2, brace - 2);
  if (lenText != "N") {
    int64_t n = 0;
    if (!parseDecimal(lenText, &n)) return false;
    if (n < 0 || static_cast<uint64_t>(n) != line.size() - brace) return false;
  }
  if (jsonStart) *jsonStart = brace;
  return true;
}

// ---------------------------------------------------------------- RpcResponseIter

RpcResponseIter& RpcResponseIter::operator=(RpcResponseIter&& o) noexcept {
  if (this != &o) {
    Close();
    ReqId = std::move(o.ReqId);
    Parser = std::move(o.Parser);
    ent_ = std::move(o.ent_);
  }
  return *this;
}

std::shared_ptr<RpcResponseChan> RpcResponseIter::Queue() const { return ent_ ? ent_->RespCh : nullptr; }

RpcResponsePtr RpcResponseIter::WaitForResponse(const ctx::Context& c) {
  if (!Parser || !ent_) return nullptr;
  return Parser->waitForResponse(c, ent_);
}

errs::Result<RpcResponsePtr> RpcResponseIter::Next(const ctx::Context& c) {
  if (!Parser || !ent_) return RpcResponsePtr();
  return Parser->nextResponse(c, ent_);
}

void RpcResponseIter::Close() {
  if (Parser && ent_) Parser->unregisterEntry(ent_);
  ent_.reset();
}

// ---------------------------------------------------------------- PacketParser

PacketParser::PacketParser(bool rpcHandler, PacketParserOpts opts) : rpcHandler_(rpcHandler), opts_(opts) {}

std::shared_ptr<PacketParser> MakePacketParser(int fd, bool rpcHandler, PacketParserOpts opts) {
  auto p = std::make_shared<PacketParser>(rpcHandler, opts);
  p->inNum_ = fd;
  // The reader keeps a descriptor of its own, so that the owner closing the stream can never make
  // it read from whatever file reuses that number next.
  p->in_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!p->in_) {
    p->SetErr(errs::SysError(errs::sprintf("read fd %d", fd), errno));
    p->mainCh_.close();
    return p;
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    p->SetErr(errs::SysError(errs::sprintf("read fd %d", fd), errno));
    p->in_.reset();
    p->mainCh_.close();
    return p;
  }
  p->stopR_.reset(stop[0]);
  p->stopW_.reset(stop[1]);
  // The parser owns the task and joins it before it goes, so the reader may use it plainly.
  PacketParser* raw = p.get();
  if (errs::Error e = p->tasks_.Go("PacketParser.readLoop", [raw] { raw->readLoop(); })) {
    // No reader: the stream ends at once, with the reason.
    p->SetErr(e);
    p->mainCh_.close();
  }
  return p;
}

PacketParser::~PacketParser() {
  Close();
  tasks_.Join();
}

void PacketParser::Close() {
  if (closed_.exchange(true)) return;
  // Ends a hand-over in progress; the pipe ends a wait for input.
  tasks_.Stop();
  if (stopW_) {
    char b = 1;
    while (::write(stopW_.get(), &b, 1) < 0 && errno == EINTR) {
    }
  }
  for (const auto& in : inputs_) in->Close();
}

std::shared_ptr<PacketParser> CombinePacketParsers(const std::shared_ptr<PacketParser>& p1,
                                                   const std::shared_ptr<PacketParser>& p2, bool rpcHandler) {
  PacketParserOpts opts;
  opts.RpcStallLimit = std::max(p1->opts_.RpcStallLimit, p2->opts_.RpcStallLimit);
  auto joined = std::make_shared<PacketParser>(rpcHandler, opts);
  joined->inputs_ = {p1, p2};
  // The joined queue closes when both forwarders have ended.
  auto remaining = std::make_shared<std::atomic<int>>(2);
  // The joined parser owns the forwarders and joins them before it lets go of its inputs.
  PacketParser* j = joined.get();
  for (PacketParser* in : {p1.get(), p2.get()}) {
    // A forwarder that cannot start now starts once a thread is free: until then its input waits
    // in its own bounded queue, and none of its packets is lost.
    j->tasks_.GoEventually("PacketParser.forward", [j, in, remaining] {
      // An input's queue always ends (Close of the joined parser closes the inputs), and only
      // after its reader has recorded why. The hand-over below ends with Close itself; what is
      // still in flight then is dropped until the input's queue ends too, so the joined queue
      // ends only after both inputs have.
      const ctx::Context bg;
      bool open = true;
      while (true) {
        auto r = in->MainCh().recv(bg);
        if (!r.ok() || !r->has_value()) break;
        if (!open) continue;
        PacketPtr pk = std::move(**r);
        if (j->rpcHandler_ && j->routePacket(pk)) continue;
        open = j->deliver(std::move(pk));
      }
      if (remaining->fetch_sub(1) == 1) j->mainCh_.close();
    });
  }
  return joined;
}

void PacketParser::readLoop() {
  const int fd = inNum_;
  std::vector<char> buf(kReadBufSize);
  std::string line;
  bool discarding = false;
  size_t discardedLen = 0;
  bool stop = false;
  while (!stop) {
    // Wait for input or for Close, whichever comes first.
    pollfd pfds[2] = {{in_.get(), POLLIN, 0}, {stopR_.get(), POLLIN, 0}};
    int pr = ::poll(pfds, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      SetErr(errs::SysError(errs::sprintf("read fd %d", fd), errno));
      break;
    }
    if (pfds[1].revents != 0) {
      SetErr(errs::errorf("read fd %d: stream closed", fd));
      break;
    }
    ssize_t n = ::read(in_.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      SetErr(errs::SysError(errs::sprintf("read fd %d", fd), errno));
      break;
    }
    if (n == 0) break;  // end of input: a last line without newline is dropped
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty() && !stop) {
      size_t nl = chunk.find('\n');
      std::string_view part = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
      if (!discarding && line.empty() && nl != std::string_view::npos && part.size() <= opts_.MaxLineSize) {
        // A whole line in the buffer is handled where it is, without a copy.
        if (!handleLine(part)) stop = true;
        continue;
      }
      if (discarding) {
        discardedLen += part.size();
      } else if (line.size() + part.size() > opts_.MaxLineSize) {
        discarding = true;
        discardedLen = line.size() + part.size();
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(part);
      }
      if (nl == std::string_view::npos) break;
      if (discarding) {
        tlog::Printf("[error] packet reader: discarded a line of %d bytes (longer than %d)\n", discardedLen,
                     opts_.MaxLineSize);
        discarding = false;
        discardedLen = 0;
        continue;
      }
      if (!handleLine(line)) stop = true;
      line.clear();
      if (line.capacity() > 4 * kReadBufSize) line.shrink_to_fit();
    }
  }
  if (closed_.load()) SetErr(errs::errorf("read fd %d: stream closed", fd));
  in_.reset();
  mainCh_.close();
}

bool PacketParser::handleLine(std::string_view line) {
  if (line.empty()) return true;  // the blank line in front of every packet line
  size_t jsonStart = 0;
  if (!IsPacketLine(line, &jsonStart)) return deliver(MakeRawPacket(line));
  auto parsed = ParseJsonPacket(line.substr(jsonStart));
  if (!parsed.ok()) return deliver(MakeRawPacket(line));
  PacketPtr p = std::move(parsed).value();
  std::string type = p->GetType();
  if (type == DonePacketType::kTypeStr) return false;
  if (type == PingPacketType::kTypeStr) return true;
  if (std::find(opts_.DropTypes.begin(), opts_.DropTypes.end(), type) != opts_.DropTypes.end()) return true;
  if (rpcHandler_ && routePacket(p)) return true;
  return deliver(std::move(p));
}

bool PacketParser::deliver(PacketPtr p) { return !mainCh_.send(tasks_.context(), std::move(p)); }

std::shared_ptr<RpcEntry> PacketParser::lookup(const std::string& reqId) {
  tsa::Lock lk(lock_);
  auto it = rpcMap_.find(reqId);
  if (it == rpcMap_.end()) return nullptr;
  return it->second;
}

bool PacketParser::routePacket(const PacketPtr& p) {
  auto resp = std::dynamic_pointer_cast<RpcResponsePacketType>(p);
  if (!resp) return false;
  std::string id = resp->GetResponseId();
  if (id.empty()) return false;  // the agent's greeting answers no request
  std::shared_ptr<RpcEntry> ent;
  {
    tsa::Lock lk(lock_);
    auto it = rpcMap_.find(id);
    if (it == rpcMap_.end()) return false;
    ent = it->second;
    // The rest of a failed stream is swallowed until its requester lets go of the id, rather
    // than flooding the main queue with answers nobody asked for there.
    if (ent->Err) return true;
    if (ent->RespCh->try_send(resp)) return true;
  }
  // The queue is full. A lost response would corrupt what the requester assembles (a streamed
  // file), so wait for room, but only while the requester's context runs and for a bounded time,
  // so that a requester that stopped reading cannot stall the stream for good.
  auto [wctx, cancel] = ctx::WithTimeout(ent->Ctx, opts_.RpcStallLimit);
  errs::Error e;
  {
    // Close of the parser ends the wait as well.
    ctx::Registration onClose = tasks_.context().on_done(cancel);
    e = ent->RespCh->send(wctx, resp);
  }
  cancel();
  if (!e) return true;
  if (errs::is(e, ctx::ErrChanClosed)) return true;  // the requester let go of the id meanwhile
  errs::Error fail = errs::errorf("response queue for request %s is full, responses lost: %v", id, e);
  {
    tsa::Lock lk(lock_);
    if (ent->Err) return true;
    // The requester takes what is queued, then sees the failure.
    ent->Err = fail;
    ent->RespCh->close();
  }
  tlog::Printf("[error] packet reader: %v\n", fail);
  return true;
}

RpcResponseIter PacketParser::RegisterRpc(const std::string& reqId, const ctx::Context& reqCtx) {
  return RegisterRpcSz(reqId, RpcResponseQueueSize, reqCtx);
}

RpcResponseIter PacketParser::RegisterRpcSz(const std::string& reqId, size_t size, const ctx::Context& reqCtx) {
  auto ent = std::make_shared<RpcEntry>();
  ent->ReqId = reqId;
  ent->RespCh = std::make_shared<RpcResponseChan>(size);
  ent->Ctx = reqCtx;
  {
    tsa::Lock lk(lock_);
    rpcMap_[reqId] = ent;
  }
  return RpcResponseIter(reqId, shared_from_this(), std::move(ent));
}

void PacketParser::UnRegisterRpc(const std::string& reqId) {
  tsa::Lock lk(lock_);
  auto it = rpcMap_.find(reqId);
  if (it == rpcMap_.end()) return;
  it->second->RespCh->close();
  rpcMap_.erase(it);
}

void PacketParser::unregisterEntry(const std::shared_ptr<RpcEntry>& ent) {
  tsa::Lock lk(lock_);
  auto it = rpcMap_.find(ent->ReqId);
  if (it == rpcMap_.end() || it->second != ent) return;
  ent->RespCh->close();
  rpcMap_.erase(it);
}

RpcResponsePtr PacketParser::WaitForResponse(const ctx::Context& c, const std::string& reqId) {
  auto ent = lookup(reqId);
  if (!ent) return nullptr;
  return waitForResponse(c, ent);
}

RpcResponsePtr PacketParser::waitForResponse(const ctx::Context& c, const std::shared_ptr<RpcEntry>& ent) {
  auto r = ent->RespCh->recv(c);
  unregisterEntry(ent);
  if (!r.ok() || !r->has_value()) return nullptr;
  return std::move(**r);
}

errs::Result<RpcResponsePtr> PacketParser::GetNextResponse(const ctx::Context& c, const std::string& reqId) {
  auto ent = lookup(reqId);
  if (!ent) return RpcResponsePtr();
  return nextResponse(c, ent);
}

errs::Result<RpcResponsePtr> PacketParser::nextResponse(const ctx::Context& c, const std::shared_ptr<RpcEntry>& ent) {
  auto r = ent->RespCh->recv(c);
  if (!r.ok()) return r.error();
  if (!r->has_value()) {
    tsa::Lock lk(lock_);
    if (ent->Err) return ent->Err;
    return RpcResponsePtr();
  }
  RpcResponsePtr resp = std::move(**r);
  if (resp->GetResponseDone()) unregisterEntry(ent);
  return resp;
}

RpcResponseIter PacketParser::GetResponseIter(const std::string& reqId) {
  auto ent = lookup(reqId);
  if (!ent) return RpcResponseIter(reqId, shared_from_this(), nullptr);
  return RpcResponseIter(reqId, shared_from_this(), std::move(ent));
}

errs::Error PacketParser::GetErr() const {
  tsa::Lock lk(lock_);
  return err_;
}

void PacketParser::SetErr(const errs::Error& err) {
  tsa::Lock lk(lock_);
  if (!err_) err_ = err;
}

}  // namespace packet
