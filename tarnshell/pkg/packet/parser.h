// PacketParser: a reader task that turns a stream of packet lines into packets on one queue, the
// joining of two parsers into one, and the routing of responses to the requests waiting for them.
//
// Calling order for a request: RegisterRpc(reqid), queue the request packet on the sender, then
// WaitForResponse (one answer) or GetNextResponse / an RpcResponseIter (a stream of answers), and
// unregister when done (WaitForResponse, a stream's last answer and the iterator's Close do it).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/chan.h"
#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/fd/fd.h"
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
  // the parser's lock before RespCh closes; the entry then stays until the requester unregisters
  // the id, swallowing the rest of the failed stream.
  errs::Error Err;
};

struct PacketParserOpts {
  size_t MaxLineSize = MaxPacketLineSize;
  std::chrono::milliseconds RpcStallLimit = RpcResponseStallLimit;
};

class PacketParser;

// The responses to one request.
class RpcResponseIter {
 public:
  RpcResponseIter(std::string reqId, std::shared_ptr<PacketParser> parser)
      : ReqId(std::move(reqId)), Parser(std::move(parser)) {}
  // GetNextResponse for the request.
  errs::Result<RpcResponsePtr> Next(const ctx::Context& c);
  // UnRegisterRpc for the request.
  void Close();

  std::string ReqId;
  std::shared_ptr<PacketParser> Parser;
};

class PacketParser : public std::enable_shared_from_this<PacketParser> {
 public:
  // Use MakePacketParser or CombinePacketParsers.
  PacketParser(bool rpcHandler, PacketParserOpts opts);
  ~PacketParser();
  PacketParser(const PacketParser&) = delete;
  PacketParser& operator=(const PacketParser&) = delete;

  // Stops reading: the reader records "read fd N: stream closed" and ends, and the main queue
  // closes once the packet it may be handing over is taken. A joined parser closes both inputs.
  // The reader reads its own duplicate of the stream, so the owner closing the stream ends it only
  // at the peer's end of input; an owner that stops using a stream whose peer may live on (a
  // killed agent's children can hold its pipes) calls Close. Idempotent.
  void Close();

  // Every packet that is not routed to a request, in stream order; closed when the stream ends.
  // Without room: the reader waits until each packet is taken.
  ctx::Chan<PacketPtr>& MainCh() { return mainCh_; }

  // Registers reqId with a response queue of the given room and returns the queue; an entry
  // already under that id is replaced (its queue receives nothing more). reqCtx is the
  // requester's context: a response that finds the queue full waits for room only while it runs.
  std::shared_ptr<RpcResponseChan> RegisterRpc(const std::string& reqId, const ctx::Context& reqCtx = ctx::Context());
  std::shared_ptr<RpcResponseChan> RegisterRpcSz(const std::string& reqId, size_t size,
                                                  const ctx::Context& reqCtx = ctx::Context());
  // Closes and forgets reqId's queue; an unknown id is ignored.
  void UnRegisterRpc(const std::string& reqId);
  // The first response to a registered request, or nullptr (not registered, queue closed, context
  // ended); the id is unregistered in every case.
  RpcResponsePtr WaitForResponse(const ctx::Context& c, const std::string& reqId);
  // The next response of a stream: nullptr and no error when the id is not registered (also after
  // its last response was taken) or was unregistered meanwhile; nullptr and the context's error
  // when the context ends (the id stays registered); once the queued responses are taken, nullptr
  // and the request's failure when later ones could not be delivered (the id stays registered
  // until UnRegisterRpc). The last response unregisters the id.
  errs::Result<RpcResponsePtr> GetNextResponse(const ctx::Context& c, const std::string& reqId);
  RpcResponseIter GetResponseIter(const std::string& reqId);

  // The first read error of the stream.
  errs::Error GetErr() const;
  // Records err unless an error is recorded already.
  void SetErr(const errs::Error& err);

  bool RpcHandler() const { return rpcHandler_; }

 private:
  friend std::shared_ptr<PacketParser> MakePacketParser(int fd, bool rpcHandler, PacketParserOpts opts);
  friend std::shared_ptr<PacketParser> CombinePacketParsers(const std::shared_ptr<PacketParser>& p1,
                                                            const std::shared_ptr<PacketParser>& p2,
                                                            bool rpcHandler);
  void readLoop(int fd);
  // Handles one complete line (without its newline); false when the stream is over ("done").
  bool handleLine(std::string_view line);
  // Delivers p to the request waiting for it; true when it was routed (and must not go to the
  // main queue).
  bool routePacket(const PacketPtr& p);
  void deliver(PacketPtr p);
  void unregisterEntry(const std::shared_ptr<RpcEntry>& ent);
  std::shared_ptr<RpcEntry> lookup(const std::string& reqId);

  const bool rpcHandler_;
  const PacketParserOpts opts_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<RpcEntry>> rpcMap_;
  errs::Error err_;
  ctx::Chan<PacketPtr> mainCh_{0};
  // Close wakes the reader through this pipe (only parsers with a reader have one).
  fd::Fd stopR_;
  fd::Fd stopW_;
  std::atomic<bool> closed_{false};
  std::vector<std::shared_ptr<PacketParser>> inputs_;  // of a joined parser
};

// Makes a parser over fd and starts its reader task. The reader reads a duplicate of fd that it
// closes when it ends (end of input, a read error, "done"); the caller still owns and closes fd.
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
