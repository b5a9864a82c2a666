#include "tarnsrv/pkg/httpapi/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/fields/fields.h"
#include "platform/log/burst.h"
#include "tarnsrv/pkg/tcplisten/query.h"
#include "tarnsrv/pkg/tcplisten/tcplisten.h"

namespace httpapi {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using tcplisten::ConnSlot;
using tcplisten::TCPListener;

namespace {

// How long a connection answered before its body was read goes on taking (and discarding) that
// body, so that closing it does not reset the connection under an answer the peer has not read.
constexpr auto kDrainTime = std::chrono::seconds(2);

Response Plain(int status, std::string body) {
  Response r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// The answer when there is no room for a request now (the listener's bound, no thread for its
// handler): the peer may try again in a second.
Response Busy() {
  Response r = Plain(503, "503 service unavailable\n");
  r.SetHeader("Retry-After", "1");
  return r;
}

Response TooLarge() { return Plain(413, "http: request body too large"); }

// The parser's refusals of a request's framing and syntax.
bool isMalformed(beast::error_code ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::partial_message:  // the peer stopped sending midway (it may still read)
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_version:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length:
      return true;
    default:
      return false;
  }
}

std::string_view trimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// What the parser lets through but leaves the body's length in doubt: a Content-Length given
// twice (even with one value: a peer in front of us may have read the other), or as a list;
// a Transfer-Encoding other than a lone "chunked" (the parser reads "chunked, chunked" as no
// body at all). The answer to give, or none.
template <class Msg>
std::optional<Response> badFraming(const Msg& msg) {
  if (msg.count(http::field::content_length) > 1) return Plain(400, "400 bad request\n");
  if (auto it = msg.find(http::field::content_length); it != msg.end()) {
    std::string_view v = trimOWS(it->value());
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
      return Plain(400, "400 bad request\n");
    }
  }
  if (auto it = msg.find(http::field::transfer_encoding); it != msg.end()) {
    std::string_view v = trimOWS(it->value());
    if (!fields::EqualFold(v, "chunked")) {
      // Codings we cannot undo before a last chunked are well framed, only not served; chunked
      // anywhere but last, or not at all, leaves the end of the body unknown.
      bool chunkedBefore = false, chunkedLast = false;
      while (!v.empty()) {
        size_t comma = v.find(',');
        bool chunked = fields::EqualFold(trimOWS(v.substr(0, comma)), "chunked");
        chunkedBefore = chunkedBefore || chunkedLast;
        chunkedLast = chunked;
        v.remove_prefix(comma == std::string_view::npos ? v.size() : comma + 1);
      }
      if (chunkedLast && !chunkedBefore) return Plain(501, "501 unsupported transfer encoding\n");
      return Plain(400, "400 bad request\n");
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Request::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (fields::EqualFold(k, name)) return v;
  }
  return "";
}

std::string Request::QueryValue(std::string_view name) const {
  auto it = Query.find(std::string(name));
  if (it == Query.end() || it->second.empty()) return "";
  return it->second.front();
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : Header) {
    if (fields::EqualFold(k, name)) {
      v = value;
      return;
    }
  }
  Header.emplace_back(name, value);
}

std::string Response::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (fields::EqualFold(k, name)) return v;
  }
  return "";
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o) : opts(std::move(o)) {}

  struct Conn;

  ServerOptions opts;
  // Set by Listen before the listener starts any thread; its hooks hold this Impl only weakly.
  std::shared_ptr<TCPListener<Conn>> listener;
  // The lines a peer can cause before (or without) showing the key, as often as it likes: one
  // kind each, written one per burst with a count.
  tlog::Burst malformedLog, timeoutLog, keylessLog, noRouteLog, acceptLog;

  // One connection, one request. Everything but the handler runs on the connection's strand.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(std::weak_ptr<Impl> s, tcp::socket sock, std::shared_ptr<ConnSlot> sl)
        : srv(std::move(s)),
          slot(std::move(sl)),
          stream(std::move(sock)),
          limitTimer(stream.get_executor()),
          readTimer(stream.get_executor()) {}
    std::weak_ptr<Impl> srv;
    // This connection's place in the listener's bounds, given back when the socket closes.
    const std::shared_ptr<ConnSlot> slot;
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> res;
    net::steady_timer limitTimer;
    // The read deadline has a timer of its own: the stream's would close the socket when it
    // passes, and a request cut off midway is still answered.
    net::steady_timer readTimer;
    bool reading = false;   // the request is being read (the read deadline applies)
    bool readTimedOut = false;
    ctx::CancelFunc cancel;
    bool answered = false;
    std::string remoteAddr;
    std::shared_ptr<Request> req;  // from the header on; the body joins it once read
    // Answered without being served: the rest of the request is discarded before the close,
    // unless every refusing place is taken (then it closes once the answer is written).
    bool early = false;
    bool drainAfter = false;
    std::optional<uint64_t> drainLeft;  // bytes of the declared body still to come
    std::unique_ptr<std::array<char, 16384>> drainBuf;

    void start(const ServerOptions& o) {
      beast::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) remoteAddr = ep.address().to_string() + ":" + std::to_string(ep.port());
      parser.emplace();
      parser->header_limit(static_cast<uint32_t>(std::min<size_t>(o.MaxHeaderBytes, UINT32_MAX)));
      // The parser checks a declared length against its bound when the header ends, before the
      // path is known: the largest bound first, the path's own once the header is in.
      size_t maxBody = o.MaxBodyBytes;
      for (const auto& [path, n] : o.PathMaxBodyBytes) maxBody = std::max(maxBody, n);
      parser->body_limit(maxBody);
      reading = true;
      readTimer.expires_after(o.ReadTimeout);
      readTimer.async_wait([self = shared_from_this()](beast::error_code e) {
        if (e || !self->reading) return;
        // The pending read ends with operation_aborted, and onRead answers 408.
        self->readTimedOut = true;
        beast::error_code ignored;
        self->stream.socket().cancel(ignored);
      });
      // The header first: the path chooses the body's bound.
      http::async_read_header(stream, buf, *parser,
                              [self = shared_from_this()](beast::error_code e, size_t) { self->onHeader(e); });
    }

    // A connection over the listener's bound: answered at once, its request read and dropped.
    void refuseOverBound() {
      auto s = srv.lock();
      if (!s) return close();
      answerEarly(*s, Busy());
    }

    void onHeader(beast::error_code ec) {
      auto s = srv.lock();
      if (!s) return close();
      // The deadline passed as the header came in: no body read is left to end, so it ends here.
      if (ec || readTimedOut) return onRead(ec);
      if (std::optional<Response> bad = badFraming(parser->get())) {
        s->malformedLog.Print("[error] http: malformed request refused\n");
        return answerEarly(*s, std::move(*bad));
      }
      auto& msg = parser->get();
      req = std::make_shared<Request>();
      req->Method = std::string(msg.method_string());
      std::string_view target = msg.target();
      size_t qm = target.find('?');
      req->Path = std::string(target.substr(0, qm));
      if (qm != std::string_view::npos) req->Query = tcplisten::ParseQuery(target.substr(qm + 1));
      for (const auto& f : msg) req->Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req->RemoteAddr = remoteAddr;
      // The header decides first: a refused request's body is never read.
      if (s->opts.Precheck) {
        std::optional<Response> refusal;
        errs::Error e = ctx::RunGuarded("http precheck", [&] { refusal = s->opts.Precheck(*req); });
        if (e) {
          refusal = Response{};
          refusal->Status = 500;
          refusal->Body = e.message();
        }
        if (refusal) {
          // The key check's refusal is 500; no route is 404 or 405.
          if (refusal->Status == 500) {
            s->keylessLog.Print("[error] http: request without a valid key refused\n");
          } else {
            s->noRouteLog.Print("[error] http: request for no route refused\n");
          }
          return answerEarly(*s, std::move(*refusal));
        }
      }
      slot->Trust();
      size_t limit = s->opts.MaxBodyBytes;
      auto it = s->opts.PathMaxBodyBytes.find(req->Path);
      if (it != s->opts.PathMaxBodyBytes.end()) limit = it->second;
      if (auto n = parser->content_length(); n && *n > limit) return answerEarly(*s, TooLarge());
      parser->body_limit(limit);
      http::async_read(stream, buf, *parser,
                       [self = shared_from_this()](beast::error_code e, size_t) { self->onRead(e); });
    }

    // An answer sent before the request was read to its end; the rest of it is then discarded,
    // not kept.
    void answerEarly(Impl& s, Response r) {
      early = true;
      // A refusing place holds it while the rest comes in; with none free it goes at once.
      drainAfter = slot->Refuse();
      if (parser && parser->is_header_done() && !parser->chunked() && parser->content_length()) {
        // What the reads took in already counts: the body parsed so far and what waits in buf.
        uint64_t n = *parser->content_length(), have = parser->get().body().size() + buf.size();
        drainLeft = n > have ? n - have : 0;
      }
      buf.consume(buf.size());
      parser.reset();
      answer(s, std::move(r));
    }

    // After an early answer: reads what is left of the body into a small buffer and drops it,
    // until its declared end, the peer's end, or kDrainTime; then closes.
    void drain() {
      if (drainLeft && *drainLeft == 0) return close();
      if (!drainBuf) drainBuf = std::make_unique<std::array<char, 16384>>();
      size_t want = drainBuf->size();
      if (drainLeft && *drainLeft < want) want = static_cast<size_t>(*drainLeft);
      stream.async_read_some(net::buffer(drainBuf->data(), want),
                             [self = shared_from_this()](beast::error_code e, size_t n) {
                               if (e) return self->close();
                               if (self->drainLeft) *self->drainLeft -= n;
                               self->drain();
                             });
    }

    void onRead(beast::error_code ec) {
      reading = false;
      readTimer.cancel();
      auto s = srv.lock();
      if (!s) return close();
      if (ec == http::error::body_limit) return answerEarly(*s, TooLarge());
      if (ec == http::error::header_limit) {
        Response r;
        r.Status = 431;
        r.Body = "Request Header Fields Too Large";
        return answerEarly(*s, std::move(r));
      }
      if (readTimedOut) {
        s->timeoutLog.Print("[error] http: request not complete within the read timeout\n");
        // A peer that sent nothing made no request: there is nothing to answer.
        if (buf.size() == 0 && !(parser && parser->got_some())) return close();
        return answerEarly(*s, Plain(408, "408 request timeout\n"));
      }
      if (isMalformed(ec)) {
        s->malformedLog.Print("[error] http: malformed request refused\n");
        return answerEarly(*s, Plain(400, "400 bad request\n"));
      }
      if (ec) return close();  // the peer closed before it sent anything, or reset: nobody to answer
      req->Body = std::move(parser->get().body());
      auto [c, cancelFn] = ctx::WithCancel(ctx::Context::Background());
      cancel = cancelFn;
      limitTimer.expires_after(s->opts.TimeoutDuration);
      limitTimer.async_wait([self = shared_from_this()](beast::error_code e) {
        if (e || self->answered) return;
        auto sv = self->srv.lock();
        if (!sv) return self->close();
        // The handler goes on with a cancelled context; its answer is dropped.
        self->cancel();
        Response r;
        r.Status = 503;
        r.Body = sv->opts.TimeoutText;
        self->answer(*sv, std::move(r));
      });
      s->startHandler(shared_from_this(), c, cancelFn, req);
    }

    // On the strand: the handler's answer.
    void handlerDone(Response r) {
      auto s = srv.lock();
      if (!s || answered) return;
      limitTimer.cancel();
      answer(*s, std::move(r));
    }

    void answer(Impl& s, Response r) {
      answered = true;
      reading = false;
      readTimer.cancel();
      res = {};
      res.version(11);
      res.result(static_cast<unsigned>(r.Status));
      for (const auto& [k, v] : r.Header) res.insert(k, v);
      // Byte routes and plain refusals set no type of their own.
      if (r.GetHeader("Content-Type").empty()) {
        res.set(http::field::content_type,
                r.Status == 200 ? "application/octet-stream" : "text/plain; charset=utf-8");
      }
      res.keep_alive(false);
      res.body() = std::move(r.Body);
      res.prepare_payload();
      stream.expires_after(s.opts.WriteTimeout);
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code e, size_t) {
        if (e || !self->early || !self->drainAfter) return self->close();
        beast::error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->stream.expires_after(kDrainTime);
        self->drain();
      });
    }

    void close() {
      beast::error_code ignored;
      limitTimer.cancel();
      readTimer.cancel();
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();
      slot->Release();
    }
  };

  TCPListener<Conn>::Hooks hooks() {
    std::weak_ptr<Impl> weak = weak_from_this();
    TCPListener<Conn>::Hooks h;
    h.name = "http";
    h.maxConns = opts.MaxConns;
    // No pending bound: a connection whose header is still on its way may yet show the key, so
    // none is closed to make room; the read deadline ends the idle ones.
    h.maxRefusing = opts.MaxRefusing;
    h.open = [weak](const std::shared_ptr<net::io_context>&, tcp::socket sock, std::shared_ptr<ConnSlot> slot) {
      return std::make_shared<Conn>(weak, std::move(sock), std::move(slot));
    };
    h.start = [weak](const std::shared_ptr<Conn>& conn) {
      auto self = weak.lock();
      if (!self) return;
      net::dispatch(conn->stream.get_executor(), [conn, self] { conn->start(self->opts); });
    };
    h.refuse = [](const std::shared_ptr<Conn>& conn) {
      net::dispatch(conn->stream.get_executor(), [conn] { conn->refuseOverBound(); });
    };
    h.close = [](const std::shared_ptr<Conn>& c) { net::post(c->stream.get_executor(), [c] { c->close(); }); };
    h.acceptFailed = [weak](const std::string& err, std::chrono::milliseconds) {
      // Out of descriptors, say: a flood can repeat it as often as it likes.
      if (auto self = weak.lock()) self->acceptLog.Printf("[error] http accept: %v\n", err);
    };
    return h;
  }

  void startHandler(std::shared_ptr<Conn> conn, ctx::Context c, ctx::CancelFunc cancelFn, std::shared_ptr<Request> req) {
    bool started = listener->Go(
        [self = shared_from_this(), conn, c, cancelFn, req] {
          Response res;
          errs::Error e = ctx::RunGuarded("http handler", [&] {
            if (self->opts.Handle) self->opts.Handle(c, *req, res);
          });
          if (e) {
            res = Response{};
            res.Status = 500;
            res.Body = e.message();
          }
          cancelFn();
          net::post(conn->stream.get_executor(), [conn, r = std::move(res)]() mutable { conn->handlerDone(std::move(r)); });
        },
        cancelFn);
    if (!started) {
      // No thread for it now (the start logged why): the peer is told to come back, and nothing
      // of the request ran.
      cancelFn();
      conn->limitTimer.cancel();
      conn->answer(*this, Busy());
    }
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }
uint16_t Server::Port() const { return impl_->listener->Port(); }
void Server::Stop() { impl_->listener->Stop(); }

errs::Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, uint16_t port, ServerOptions opts) {
  auto impl = std::make_shared<Impl>(std::move(opts));
  impl->listener = std::make_shared<TCPListener<Impl::Conn>>(impl->hooks());
  auto bound = impl->listener->Listen(host, port);
  if (!bound.ok()) return bound.error();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace httpapi
