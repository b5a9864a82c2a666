// PacketParser: a reader task that turns a stream of packet lines into packets on one queue, the
// joining of two parsers into one, and the routing of responses to the requests waiting for them.
//
// Calling order for a request: RegisterRpc(reqid), keeping the handle it returns, queue the
// request packet on the sender, then WaitForResponse (one answer) or Next (a stream of answers).
// The handle unregisters the id when it goes (WaitForResponse and a stream's last answer do
// it earlier).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/chan.h"
#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/fd/fd.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnshell/pkg/packet/packet.h"

namespace packet {

// Room in a request's response queue.
inline constexpr size_t RpcResponseQueueSize = 2;
// The longest line a reader keeps. The largest packets are those carrying a whole shell state
// ("run", "init", "cmddone"): a few MiB for a shell with large function libraries. A longer
// line is dropped with a log line, so a peer cannot make the reader hold unbounded memory.
inline constexpr size_t MaxPacketLineSize = 32u << 20;
// How long routing waits for room in a full response queue before the request fails.
inline constexpr std::chrono::milliseconds RpcResponseStallLimit{10000};

using RpcResponseChan = ctx::Chan<RpcResponsePtr>;

struct RpcEntry {
  std::string ReqId;
  std::shared_ptr<RpcResponseChan> RespCh;
  // The requester's context: waiting for room in RespCh ends when it does.
  ctx::Context Ctx;
  // Why the request failed: a response found the queue full and no room came in time. Set under
  // the parser's lock (the analysis cannot name it from here) before RespCh closes; the entry
  // then stays until the requester unregisters the id, swallowing the rest of the failed stream.
  errs::Error Err;
};

struct PacketParserOpts {
  size_t MaxLineSize = MaxPacketLineSize;
  std::chrono::milliseconds RpcStallLimit = RpcResponseStallLimit;
  // Packet types read and dropped instead of delivered: a reader that ignores a kind that comes
  // with every piece of output need not be woken for each.
  std::vector<std::string> DropTypes;
};

class PacketParser;

// A registered request and the responses to it. It owns the registration: destroying it (or
// Close) unregisters the id and closes its response queue, so a requester cannot leave an id
// behind or close it too early. A later registration under the same id is never touched.
class RpcResponseIter {
 public:
  RpcResponseIter() = default;
  RpcResponseIter(RpcResponseIter&& o) noexcept = default;
  RpcResponseIter& operator=(RpcResponseIter&& o) noexcept;
  RpcResponseIter(const RpcResponseIter&) = delete;
  RpcResponseIter& operator=(const RpcResponseIter&) = delete;
  ~RpcResponseIter() { Close(); }

  // The request's response queue (null once closed, or when the id was not registered).
  std::shared_ptr<RpcResponseChan> Queue() const;
  // The first response, as the parser's WaitForResponse: the id is unregistered afterwards.
  RpcResponsePtr WaitForResponse(const ctx::Context& c);
  // The next response, as the parser's GetNextResponse; nullptr and no error once closed.
  errs::Result<RpcResponsePtr> Next(const ctx::Context& c);
  // Unregisters the id. Idempotent.
  void Close();

  std::string ReqId;
  std::shared_ptr<PacketParser> Parser;

 private:
  friend class PacketParser;
  RpcResponseIter(std::string reqId, std::shared_ptr<PacketParser> parser, std::shared_ptr<RpcEntry> ent)
      : ReqId(std::move(reqId)), Parser(std::move(parser)), ent_(std::move(ent)) {}
  std::shared_ptr<RpcEntry> ent_;
};

class PacketParser : public std::enable_shared_from_this<PacketParser> {
 public:
  // Use MakePacketParser or CombinePacketParsers.
  PacketParser(bool rpcHandler, PacketParserOpts opts);
  ~PacketParser();
  PacketParser(const PacketParser&) = delete;
  PacketParser& operator=(const PacketParser&) = delete;

  // Stops reading: the reader records "read fd N: stream closed" and ends, also while it waits to
  // hand a packet over (that packet is dropped), and the main queue closes. A joined parser
  // closes both inputs.
  // The reader reads its own duplicate of the stream, so the owner closing the stream ends it only
  // at the peer's end of input; an owner that stops using a stream whose peer may live on (a
  // killed agent's children can hold its pipes) calls Close. Idempotent.
  void Close();

  // Every packet that is not routed to a request, in stream order; closed when the stream ends.
  // Without room: the reader waits until each packet is taken.
  ctx::Chan<PacketPtr>& MainCh() { return mainCh_; }

  // Registers reqId with a response queue of the given room; the returned handle owns the
  // registration (see RpcResponseIter). An entry already under that id is replaced (its queue
  // receives nothing more). reqCtx is the requester's context: a response that finds the queue
  // full waits for room only while it runs.
  [[nodiscard]] RpcResponseIter RegisterRpc(const std::string& reqId, const ctx::Context& reqCtx = ctx::Context());
  [[nodiscard]] RpcResponseIter RegisterRpcSz(const std::string& reqId, size_t size,
                                              const ctx::Context& reqCtx = ctx::Context());
  // Closes and forgets reqId's queue; an unknown id is ignored.
  void UnRegisterRpc(const std::string& reqId) EXCLUDES(lock_);
  // The first response to a registered request, or nullptr (not registered, queue closed, context
  // ended); the id is unregistered in every case.
  RpcResponsePtr WaitForResponse(const ctx::Context& c, const std::string& reqId);
  // The next response of a stream: nullptr and no error when the id is not registered (also after
  // its last response was taken) or was unregistered meanwhile; nullptr and the context's error
  // when the context ends (the id stays registered); once the queued responses are taken, nullptr
  // and the request's failure when later ones could not be delivered (the id stays registered
  // until UnRegisterRpc). The last response unregisters the id.
  errs::Result<RpcResponsePtr> GetNextResponse(const ctx::Context& c, const std::string& reqId);
  // A second handle on the registration of an id already registered (an empty one otherwise).
  [[nodiscard]] RpcResponseIter GetResponseIter(const std::string& reqId);

  // The first read error of the stream.
  errs::Error GetErr() const EXCLUDES(lock_);
  // Records err unless an error is recorded already.
  void SetErr(const errs::Error& err) EXCLUDES(lock_);

  bool RpcHandler() const { return rpcHandler_; }

 private:
  friend class RpcResponseIter;
  friend std::shared_ptr<PacketParser> MakePacketParser(int fd, bool rpcHandler, PacketParserOpts opts);
  friend std::shared_ptr<PacketParser> CombinePacketParsers(const std::shared_ptr<PacketParser>& p1,
                                                            const std::shared_ptr<PacketParser>& p2,
                                                            bool rpcHandler);
  void readLoop();
  // Handles one complete line (without its newline); false when the stream is over ("done") or
  // the parser was closed.
  bool handleLine(std::string_view line);
  // Delivers p to the request waiting for it; true when it was routed (and must not go to the
  // main queue).
  bool routePacket(const PacketPtr& p) EXCLUDES(lock_);
  // Hands p to the main queue; false when the parser was closed meanwhile.
  bool deliver(PacketPtr p);
  void unregisterEntry(const std::shared_ptr<RpcEntry>& ent) EXCLUDES(lock_);
  RpcResponsePtr waitForResponse(const ctx::Context& c, const std::shared_ptr<RpcEntry>& ent);
  errs::Result<RpcResponsePtr> nextResponse(const ctx::Context& c, const std::shared_ptr<RpcEntry>& ent);
  std::shared_ptr<RpcEntry> lookup(const std::string& reqId) EXCLUDES(lock_);

  const bool rpcHandler_;
  const PacketParserOpts opts_;
  // Also guards each entry's Err.
  mutable tsa::Mutex lock_;
  std::map<std::string, std::shared_ptr<RpcEntry>> rpcMap_ GUARDED_BY(lock_);
  errs::Error err_ GUARDED_BY(lock_);
  ctx::Chan<PacketPtr> mainCh_{0};
  // The reader's own duplicate of the stream; closed when the reader ends.
  fd::Fd in_;
  int inNum_ = -1;  // the caller's descriptor number, for messages
  // Close wakes the reader's poll through this pipe (only parsers with a reader have one).
  fd::Fd stopR_;
  fd::Fd stopW_;
  std::atomic<bool> closed_{false};
  std::vector<std::shared_ptr<PacketParser>> inputs_;  // of a joined parser
  // The reader or the two forwarders of a joined parser. Close stops its context, which every
  // hand-over waits on; the destructor joins them. Declared last, so they end first.
  ctx::TaskGroup tasks_;
};

// Makes a parser over fd and starts its reader task, which the parser owns: dropping the last
// reference closes the parser and joins the task. The reader reads a duplicate of fd that it
// closes when it ends (end of input, a read error, "done", Close); the caller still owns and
// closes fd.
// With rpcHandler set, responses to registered requests go to their queues, not the main queue.
std::shared_ptr<PacketParser> MakePacketParser(int fd, bool rpcHandler, PacketParserOpts opts = {});

// A parser whose main queue carries the packets of both; requests are registered with it. Read
// errors stay recorded in the inputs.
std::shared_ptr<PacketParser> CombinePacketParsers(const std::shared_ptr<PacketParser>& p1,
                                                   const std::shared_ptr<PacketParser>& p2, bool rpcHandler);

// True when line (without its newline) is a packet line: "##", then the letter N or the decimal
// length of the rest starting at the first "{". Gives the offset of that "{".
bool IsPacketLine(std::string_view line, size_t* jsonStart);

}  // namespace packet
