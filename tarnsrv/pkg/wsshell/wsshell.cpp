#include "tarnsrv/pkg/wsshell/wsshell.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/fields/fields.h"
#include "platform/log/burst.h"
#include "platform/log/log.h"
#include "platform/uuid/uuid.h"
#include "tarnsrv/pkg/tcplisten/query.h"
#include "tarnsrv/pkg/tcplisten/tcplisten.h"

namespace wsshell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;
using tcplisten::ConnSlot;
using tcplisten::TCPListener;

namespace {

bool isLoopbackHost(std::string_view host) {
  if (fields::EqualFold(host, "localhost") || host == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal octets.
  int octets = 0;
  size_t i = 0;
  int first = -1;
  while (i <= host.size()) {
    size_t j = i;
    int v = 0;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) v = v * 10 + (host[j++] - '0');
    if (j == i || v > 255) return false;
    if (octets == 0) first = v;
    octets++;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return octets == 4 && first == 127;
}

// {"stime":<unix seconds>,"type":"ping"|"pong"}, members in alphabetical order.
std::string keepaliveMsg(std::string_view type, SysClock::time_point now) {
  json::Writer w;
  w.begin_object();
  w.field("stime", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  w.field("type", type);
  w.end_object();
  return w.take();
}

int64_t toNs(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
SysClock::time_point fromNs(int64_t ns) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(ns)));
}

const char* kTimeoutText = "i/o timeout";

// The lines about connections whose peer has not shown the key, one kind each: such a peer can
// open and drop connections as fast as it likes.
tlog::Burst untrustedReadErrs, untrustedWriteErrs, untrustedUnmarshal, untrustedKeepalives;

}  // namespace

bool OriginAllowed(std::string_view origin) {
  if (origin.empty() || origin == "null") return true;
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (fields::EqualFold(scheme, "file")) return true;
  if (!fields::EqualFold(scheme, "http") && !fields::EqualFold(scheme, "https")) return false;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user part would make the text before "@" look like the host.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return isLoopbackHost(host);
}

// ============================== connection ==============================

struct WSShell::Impl : std::enable_shared_from_this<WSShell::Impl> {
  Impl(std::shared_ptr<net::io_context> ioc, tcp::socket sock, std::shared_ptr<ConnSlot> s, const ListenerOptions& lo)
      : io(std::move(ioc)),
        slot(std::move(s)),
        ws(std::move(sock)),
        pingTimer(ws.get_executor()),
        readTimer(ws.get_executor()),
        writeTimer(ws.get_executor()),
        hsTimer(ws.get_executor()),
        closeTimer(ws.get_executor()),
        settings(lo.Conn),
        path(lo.Path),
        readTimeout(lo.ReadTimeout),
        writeTimeout(lo.WriteTimeout),
        maxHeaderBytes(lo.MaxHeaderBytes),
        onUpgradeError(lo.OnUpgradeError) {}

  // The sockets and timers belong to this context; it must outlive them.
  std::shared_ptr<net::io_context> io;
  // This connection's place in the listener's bounds, given back when the socket closes.
  const std::shared_ptr<ConnSlot> slot;
  websocket::stream<tcp::socket> ws;
  net::steady_timer pingTimer, readTimer, writeTimer, hsTimer, closeTimer;
  const Settings settings;
  const std::string path;
  const std::chrono::milliseconds readTimeout;
  const std::chrono::milliseconds writeTimeout;
  const size_t maxHeaderBytes;
  std::function<void(const errs::Error&)> onUpgradeError;
  // Called once on the strand when the upgrade succeeded.
  std::function<void(std::shared_ptr<Impl>)> onOpen;

  // Set before the connection is handed out, read-only afterwards.
  std::string remoteAddr;
  std::string connId = uuid::NewV4();
  std::map<std::string, std::vector<std::string>> query;
  std::vector<std::pair<std::string, std::string>> header;
  SysClock::time_point openTime;
  std::atomic<int64_t> numPings{0}, lastPingNs{0}, lastRecvNs{0};
  std::atomic<bool> trusted{false};  // set by Trust

  // Shared with the producers and the consumer, under mu.
  std::mutex mu;
  std::condition_variable_any cv;  // the context's stop-aware waits need the _any kind
  std::deque<std::string> writeQ;
  std::deque<std::string> readQ;
  bool writeClosed = false;
  bool writerEnded = false;
  bool readerPausedFull = false;  // the reader waits for room in readQ
  bool closeRaised = false;
  // Under mu: no more messages are taken for writing.
  bool refusesWrites() const { return writerEnded || writeClosed || closeRaised; }

  // Strand only.
  enum class RState { Handshake, Reading, PausedRead, PausedWrite, Ended };
  RState rstate = RState::Handshake;
  beast::flat_buffer hbuf;
  std::optional<http::request_parser<http::empty_body>> parser;
  beast::flat_buffer rbuf;
  std::string pendingRead;  // a message received while readQ was full
  bool handshaking = true;
  bool writerStarted = false;
  bool writing = false;
  bool writingPing = false;
  SysClock::time_point pingTime;
  std::string cur;
  bool pingDue = false;
  bool firstPingDone = false;
  bool socketClosed = false;
  bool closing = false;  // our close frame is on its way: nothing else is written
  bool readerEnded = false;
  bool readDeadlineHit = false;
  bool writeDeadlineHit = false;
  size_t keepalivesBeforeTrust = 0;

  template <class F>
  void post(F&& f) {
    net::post(ws.get_executor(), std::forward<F>(f));
  }

  // ---- upgrade ----

  void startHandshake() {
    beast::error_code ec;
    auto ep = ws.next_layer().remote_endpoint(ec);
    if (!ec) {
      remoteAddr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                        : ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    armHandshakeTimer(readTimeout);
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(maxHeaderBytes));
    http::async_read(ws.next_layer(), hbuf, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  void armHandshakeTimer(std::chrono::milliseconds d) {
    hsTimer.expires_after(d);
    hsTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->handshaking || self->hsTimer.expiry() > SteadyClock::now()) return;
      self->closeSocket();
    });
  }

  void endHandshake() {
    handshaking = false;
    hsTimer.cancel();
  }

  void onRequest(beast::error_code ec) {
    if (ec) {
      endHandshake();
      closeSocket();
      return;
    }
    http::request<http::empty_body> req = parser->release();
    parser.reset();
    std::string_view target(req.target().data(), req.target().size());
    size_t qm = target.find('?');
    if (target.substr(0, qm) != path) {
      respond(http::status::not_found, "404 page not found\n", {});
      return;
    }
    if (!websocket::is_upgrade(req)) {
      respond(http::status::bad_request, "Bad Request\n",
              errs::New("websocket: the client is not using the websocket protocol"));
      return;
    }
    if (req.method() != http::verb::get) {
      respond(http::status::method_not_allowed, "Method Not Allowed\n",
              errs::New("websocket: the request method is not GET"));
      return;
    }
    auto originIt = req.find(http::field::origin);
    if (originIt != req.end()) {
      std::string_view origin(originIt->value().data(), originIt->value().size());
      if (!OriginAllowed(origin)) {
        respond(http::status::forbidden, "Forbidden\n",
                errs::errorf("websocket: request origin not allowed: %q", origin));
        return;
      }
    }
    if (qm != std::string_view::npos) query = tcplisten::ParseQuery(target.substr(qm + 1));
    for (const auto& f : req) {
      header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    ws.read_message_max(settings.ReadLimit);
    ws.write_buffer_bytes(settings.WriteBufferSize);
    ws.auto_fragment(false);
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    pmd.client_enable = false;
    ws.set_option(pmd);
    // The channel keeps itself alive with its own JSON pings and deadlines.
    websocket::stream_base::timeout to;
    to.handshake_timeout = websocket::stream_base::none();
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws.set_option(to);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
    armHandshakeTimer(settings.HandshakeTimeout);
    ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->onAccepted(ec); });
  }

  void respond(http::status status, std::string body, errs::Error upgradeErr) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    res->body() = std::move(body);
    res->prepare_payload();
    armHandshakeTimer(writeTimeout);
    http::async_write(ws.next_layer(), *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->endHandshake();
      beast::error_code ignored;
      self->ws.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      self->closeSocket();
    });
    // RunGuarded logs a failure of the callback itself.
    if (upgradeErr && onUpgradeError) (void)ctx::RunGuarded("wsshell upgrade error", [&] { onUpgradeError(upgradeErr); });
  }

  void onAccepted(beast::error_code ec) {
    endHandshake();
    if (ec || socketClosed) {
      errs::Error err = errs::errorf("websocket: handshake: %s", ec ? ec.message() : std::string(kTimeoutText));
      if (onUpgradeError) (void)ctx::RunGuarded("wsshell upgrade error", [&] { onUpgradeError(err); });
      closeSocket();
      return;
    }
    openTime = SysClock::now();
    startWriter();
    startReader();
    if (onOpen) {
      auto cb = std::move(onOpen);
      onOpen = nullptr;
      cb(shared_from_this());
    }
  }

  // ---- closing ----

  void closeSocket() {
    if (!socketClosed) {
      socketClosed = true;
      beast::error_code ignored;
      ws.next_layer().close(ignored);
      closeTimer.cancel();
      slot->Release();
    }
    if (handshaking) {
      endHandshake();
    }
    if (rstate == RState::Handshake) {
      // Never opened: nothing more to end.
      rstate = RState::Ended;
      readerEnded = true;
      std::lock_guard<std::mutex> lk(mu);
      writerEnded = true;
      closeRaised = true;
      cv.notify_all();
      return;
    }
    if (rstate == RState::PausedRead) {
      // The waiting message is kept: the consumer still gets it.
      std::lock_guard<std::mutex> lk(mu);
      readQ.push_back(std::move(pendingRead));
      readerPausedFull = false;
      cv.notify_all();
    }
    if (rstate == RState::PausedRead || rstate == RState::PausedWrite) {
      endReader(readDeadlineHit ? kTimeoutText : "");
    }
    kickWriter();
  }

  // Ends the connection with a close frame carrying code, as a peer that breaks the channel's
  // rules is told why: the reader ends at once (logging errText when set), the writer after what
  // it is writing, and the socket once the peer answers the close or CloseTimeout has passed.
  void refuse(websocket::close_code code, std::string_view errText) {
    if (socketClosed || closing) return;
    closing = true;
    if (!readerEnded) {
      if (rstate == RState::PausedRead) {
        // The waiting message is kept: the consumer still gets it.
        std::lock_guard<std::mutex> lk(mu);
        readQ.push_back(std::move(pendingRead));
        readerPausedFull = false;
        cv.notify_all();
      }
      if (!errText.empty()) untrustedReadErrs.PrintfUnlessTrusted(trusted.load(), "ReadPump %s Err: %v\n", remoteAddr, errText);
      rstate = RState::Ended;
      readerEnded = true;
      readTimer.cancel();
    }
    closeTimer.expires_after(settings.CloseTimeout);
    closeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeSocket();
    });
    ws.async_close(websocket::close_reason(code), [self = shared_from_this()](beast::error_code) { self->closeSocket(); });
    // A writer between messages ends now; one in the middle of a write ends when it completes.
    kickWriter();
    checkClosed();
  }

  void checkClosed() {
    if (!readerEnded) return;
    std::lock_guard<std::mutex> lk(mu);
    if (!writerEnded || closeRaised) return;
    // Raising the close signal also ends the read queue: a consumer sees the end after the rest.
    closeRaised = true;
    cv.notify_all();
  }

  // ---- reader ----

  void startReader() {
    rstate = RState::Reading;
    armReadDeadline();
    startRead();
  }

  void armReadDeadline() {
    readTimer.expires_after(settings.ReadWaitTimeout);
    readTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->readerEnded || self->readTimer.expiry() > SteadyClock::now()) return;
      self->readDeadlineHit = true;
      self->refuse(websocket::close_code::going_away, kTimeoutText);
    });
  }

  void startRead() {
    ws.async_read(rbuf, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void endReader(std::string_view errText) {
    if (readerEnded) return;
    if (!errText.empty()) untrustedReadErrs.PrintfUnlessTrusted(trusted.load(), "ReadPump %s Err: %v\n", remoteAddr, errText);
    rstate = RState::Ended;
    readerEnded = true;
    readTimer.cancel();
    closeSocket();
    checkClosed();
  }

  void onRead(beast::error_code ec) {
    if (readerEnded) return;  // refused while this read was pending
    if (ec) {
      endReader(readDeadlineHit ? std::string(kTimeoutText) : ec.message());
      return;
    }
    std::string msg = beast::buffers_to_string(rbuf.data());
    rbuf.consume(rbuf.size());
    auto parsed = json::Parse(msg);
    errs::Error perr;
    // Not JSON at all is data the channel does not take; JSON of another kind breaks its rules.
    auto code = websocket::close_code::unknown_data;
    if (!parsed.ok()) {
      perr = parsed.error();
    } else if (!parsed->is_object() && !parsed->is_null()) {
      perr = errs::errorf("json: cannot unmarshal %s into an object", json::KindName(*parsed));
      code = websocket::close_code::policy_error;
    }
    if (perr) {
      untrustedUnmarshal.PrintfUnlessTrusted(trusted.load(), "Error unmarshalling json: %v\n", perr);
      refuse(code, "");
      return;
    }
    armReadDeadline();
    lastRecvNs = toNs(SysClock::now());
    const boost::json::value* type = nullptr;
    if (parsed->is_object()) type = parsed->as_object().if_contains("type");
    const bool isPong = type && type->is_string() && type->as_string() == "pong";
    const bool isPing = type && type->is_string() && type->as_string() == "ping";
    if ((isPing || isPong) && !trusted.load() && settings.MaxUntrustedKeepalives > 0 &&
        ++keepalivesBeforeTrust > settings.MaxUntrustedKeepalives) {
      // Each keepalive renews the read deadline: without a bound a peer that never shows the key
      // would keep its connection for good.
      untrustedKeepalives.Printf("[ws] %s sent %d keepalives without showing the key, closing\n", remoteAddr,
                                 static_cast<int64_t>(keepalivesBeforeTrust));
      refuse(websocket::close_code::policy_error, "");
      return;
    }
    if (isPong) {
      startRead();
      return;
    }
    if (isPing) {
      queuePong();
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      if (readQ.size() >= settings.QueueSize) {
        pendingRead = std::move(msg);
        rstate = RState::PausedRead;
        readerPausedFull = true;
        return;
      }
      readQ.push_back(std::move(msg));
      cv.notify_all();
    }
    startRead();
  }

  // The pong goes through the writer like every other write; while the write queue is full the
  // reader waits, and once the writer has ended the pong is dropped.
  void queuePong() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!writerEnded && !writeClosed && writeQ.size() >= settings.QueueSize) {
        rstate = RState::PausedWrite;
        return;
      }
      if (!writerEnded && !writeClosed) writeQ.push_back(keepaliveMsg("pong", SysClock::now()));
    }
    kickWriter();
    startRead();
  }

  // On the strand, after the consumer made room.
  void resumeRead() {
    if (rstate != RState::PausedRead) return;
    {
      std::lock_guard<std::mutex> lk(mu);
      readQ.push_back(std::move(pendingRead));
      readerPausedFull = false;
      cv.notify_all();
    }
    rstate = RState::Reading;
    startRead();
  }

  // ---- writer ----

  void startWriter() {
    writerStarted = true;
    pingTimer.expires_after(settings.InitialPingTime);
    waitPing();
  }

  void waitPing() {
    pingTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (self->writerEnded_strand()) return;
      if (!ec) self->pingDue = true;
      self->kickWriter();
    });
  }

  bool writerEnded_strand() {
    std::lock_guard<std::mutex> lk(mu);
    return writerEnded;
  }

  void kickWriter() {
    if (!writerStarted || writing) return;
    std::string msg;
    bool haveMsg = false, end = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (writerEnded) return;
      if (socketClosed || closing) {
        end = true;
      } else if (!writeQ.empty()) {
        msg = std::move(writeQ.front());
        writeQ.pop_front();
        haveMsg = true;
        cv.notify_all();
      } else if (writeClosed) {
        end = true;
      }
    }
    if (end) {
      endWriter("");
      return;
    }
    if (rstate == RState::PausedWrite) {
      // Taking a message made room for the pong the reader waits to queue.
      {
        std::lock_guard<std::mutex> lk(mu);
        writeQ.push_back(keepaliveMsg("pong", SysClock::now()));
      }
      rstate = RState::Reading;
      startRead();
    }
    if (haveMsg) {
      doWrite(std::move(msg), false);
    } else if (pingDue) {
      pingDue = false;
      pingTime = SysClock::now();
      doWrite(keepaliveMsg("ping", pingTime), true);
    }
  }

  void doWrite(std::string msg, bool isPing) {
    writing = true;
    writingPing = isPing;
    cur = std::move(msg);
    writeTimer.expires_after(settings.WriteWaitTimeout);
    writeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->writing || self->writeTimer.expiry() > SteadyClock::now()) return;
      self->writeDeadlineHit = true;
      self->closeSocket();
    });
    ws.text(true);
    ws.async_write(net::buffer(cur), [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    writing = false;
    writeTimer.cancel();
    cur.clear();
    if (ec) {
      endWriter(writeDeadlineHit ? std::string(kTimeoutText) : ec.message());
      return;
    }
    if (writingPing) {
      numPings++;
      lastPingNs = toNs(pingTime);
      firstPingDone = true;
      pingTimer.expires_after(settings.PingPeriodTickTime);
      waitPing();
    }
    kickWriter();
  }

  void endWriter(std::string_view errText) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (writerEnded) return;
      writerEnded = true;
      cv.notify_all();
    }
    if (!errText.empty()) untrustedWriteErrs.PrintfUnlessTrusted(trusted.load(), "WritePump %s err: %v\n", remoteAddr, errText);
    pingTimer.cancel();
    writeTimer.cancel();
    // A reader waiting to queue a pong ends here, the pong dropped. A close handshake under way
    // closes the socket itself, after its frame.
    if (!closing) closeSocket();
    checkClosed();
  }
};

WSShell::WSShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSShell::~WSShell() = default;

const std::string& WSShell::RemoteAddr() const { return impl_->remoteAddr; }
const std::string& WSShell::ConnId() const { return impl_->connId; }
const std::map<std::string, std::vector<std::string>>& WSShell::Query() const { return impl_->query; }
const std::vector<std::pair<std::string, std::string>>& WSShell::Header() const { return impl_->header; }
SysClock::time_point WSShell::OpenTime() const { return impl_->openTime; }
int64_t WSShell::NumPings() const { return impl_->numPings.load(); }
SysClock::time_point WSShell::LastPing() const { return fromNs(impl_->lastPingNs.load()); }
SysClock::time_point WSShell::LastRecv() const { return fromNs(impl_->lastRecvNs.load()); }

errs::Error WSShell::WriteText(std::string jsonText) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lk(m.mu);
  m.cv.wait(lk, [&] { return m.writerEnded || m.writeClosed || m.writeQ.size() < m.settings.QueueSize; });
  if (m.refusesWrites()) return errs::New(std::string(kClosedMsg));
  m.writeQ.push_back(std::move(jsonText));
  // The writer is alive, so its context still runs this.
  m.post([self = impl_] { self->kickWriter(); });
  return {};
}

errs::Result<std::optional<std::string>> WSShell::Read(const ctx::Context& c) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lk(m.mu);
  errs::Error e = c.wait(lk, m.cv, [&] { return !m.readQ.empty() || m.closeRaised; });
  if (!m.readQ.empty()) {
    std::string msg = std::move(m.readQ.front());
    m.readQ.pop_front();
    if (m.readerPausedFull) {
      m.readerPausedFull = false;
      // A paused reader is alive: its deadline timer keeps the context running.
      m.post([self = impl_] { self->resumeRead(); });
    }
    return std::optional<std::string>(std::move(msg));
  }
  if (e) return e;
  return std::optional<std::string>();
}

bool WSShell::Writable() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return !impl_->refusesWrites();
}

bool WSShell::IsClosed() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->closeRaised;
}

errs::Error WSShell::WaitClosed(const ctx::Context& c) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lk(m.mu);
  return c.wait(lk, m.cv, [&] { return m.closeRaised; });
}

void WSShell::CloseWrite() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.closeRaised || m.writeClosed) return;
  m.writeClosed = true;
  m.cv.notify_all();
  m.post([self = impl_] { self->kickWriter(); });
}

void WSShell::Trust() {
  impl_->trusted = true;
  impl_->slot->Trust();
}

void WSShell::CloseWith(uint16_t code) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.closeRaised) return;
  m.post([self = impl_, code] { self->refuse(static_cast<websocket::close_code>(code), ""); });
}

void WSShell::Close() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.mu);
  // Until the close is raised the reader or the writer is alive, so the context still runs.
  if (m.closeRaised) return;
  // A close frame on its way is let finish: its own timer bounds it.
  m.post([self = impl_] {
    if (!self->closing) self->closeSocket();
  });
}

// ============================== listener ==============================

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  explicit Impl(ListenerOptions o) : opts(std::move(o)) {}

  ListenerOptions opts;
  // Set by Listen before the listener starts any thread; its hooks hold this Impl only weakly.
  std::shared_ptr<TCPListener<WSShell::Impl>> listener;

  TCPListener<WSShell::Impl>::Hooks hooks() {
    std::weak_ptr<Impl> weak = weak_from_this();
    TCPListener<WSShell::Impl>::Hooks h;
    h.name = "websocket";
    h.maxConns = opts.MaxConns;
    h.maxPending = opts.MaxUnauthenticated;
    h.open = [weak](const std::shared_ptr<net::io_context>& io, tcp::socket sock,
                    std::shared_ptr<ConnSlot> slot) -> std::shared_ptr<WSShell::Impl> {
      auto l = weak.lock();
      if (!l) return nullptr;
      auto conn = std::make_shared<WSShell::Impl>(io, std::move(sock), std::move(slot), l->opts);
      conn->onOpen = [weak](std::shared_ptr<WSShell::Impl> c) {
        if (auto l = weak.lock()) l->startHandler(std::move(c));
      };
      return conn;
    };
    h.start = [](const std::shared_ptr<WSShell::Impl>& conn) {
      net::dispatch(conn->ws.get_executor(), [conn] { conn->startHandshake(); });
    };
    h.close = [](const std::shared_ptr<WSShell::Impl>& c) { c->post([c] { c->closeSocket(); }); };
    h.acceptFailed = [](const std::string& err, std::chrono::milliseconds retryIn) {
      tlog::Printf("[error] websocket accept: %v; retrying in %v\n", err, std::to_string(retryIn.count()) + "ms");
    };
    return h;
  }

  // On the connection's strand, right after the upgrade.
  void startHandler(std::shared_ptr<WSShell::Impl> c) {
    auto shell = std::make_shared<WSShell>(c);
    bool started = listener->Go([self = shared_from_this(), shell] {
      // RunGuarded logged a failure; the connection is closed below either way.
      (void)ctx::RunGuarded("websocket handler", [&] {
        if (self->opts.OnConnection) self->opts.OnConnection(shell);
      });
      shell->Close();
    });
    // The peer is told to come back later rather than left with a connection nobody reads (the
    // failure is logged by Go).
    if (!started) c->refuse(websocket::close_code::try_again_later, "");
  }
};

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Stop(); }

uint16_t Listener::Port() const { return impl_->listener->Port(); }

void Listener::Stop() { impl_->listener->Stop(); }

errs::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, uint16_t port, ListenerOptions opts) {
  auto impl = std::make_shared<Impl>(std::move(opts));
  impl->listener = std::make_shared<TCPListener<WSShell::Impl>>(impl->hooks());
  auto bound = impl->listener->Listen(host, port);
  if (!bound.ok()) return bound.error();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

}  // namespace wsshell
