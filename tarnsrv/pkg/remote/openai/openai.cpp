#include "tarnsrv/pkg/remote/openai/openai.h"

#include <future>
#include <optional>

#include <boost/json.hpp>

#include "platform/json/json.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnsrv/pkg/httpsclient/httpsclient.h"

namespace openai {

namespace {

// Longest line of the event stream we hold while waiting for its end.
constexpr size_t MaxEventLineSize = 1 << 20;
// How long the final error packet may wait for room once the call's context has ended.
constexpr auto ErrorPacketGrace = std::chrono::seconds(5);

struct Settings {
  tsa::Mutex m;
  std::string baseURL GUARDED_BY(m);
  std::string caFile GUARDED_BY(m);
};
Settings& settings() {
  static Settings s;
  return s;
}

std::pair<std::string, std::string> endpoint() {
  Settings& s = settings();
  tsa::Lock lk(s.m);
  std::string base = s.baseURL.empty() ? std::string(DefaultBaseURL) : s.baseURL;
  return {base + "/chat/completions", s.caFile};
}

// Hides the token wherever a text might carry it back (an error answer that quotes it).
std::string redact(std::string text, const std::string& token) {
  if (token.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(token, pos)) != std::string::npos) {
    text.replace(pos, token.size(), "--apitoken--");
    pos += 12;
  }
  return text;
}

errs::Error checkOpts(const sstore::OpenAIOptsType* opts) {
  if (!opts) return errs::New("no openai opts found");
  if (opts->Model.empty()) return errs::New("no openai model specified");
  if (opts->APIToken.empty()) return errs::New("no api token");
  // The token becomes a header line: a line break in it would add headers of its own.
  for (unsigned char ch : opts->APIToken)
    if (ch < 0x20 || ch == 0x7f) return errs::New("invalid api token");
  return {};
}

httpsclient::Request buildRequest(const sstore::OpenAIOptsType& opts,
                                  const std::vector<sstore::OpenAIPromptMessageType>& prompt, bool stream) {
  json::Writer w;
  w.begin_object();
  w.field("model", opts.Model);
  w.key("messages").begin_array();
  for (const auto& m : prompt) {  // convertPrompt
    w.begin_object();
    w.field("role", m.Role);
    w.field("content", m.Content);
    w.field_opt("name", m.Name);
    w.end_object();
  }
  w.end_array();
  w.field_opt("max_tokens", opts.MaxTokens);
  if (opts.MaxChoices > 1) w.field("n", opts.MaxChoices);
  if (stream) w.field("stream", true);
  w.end_object();
  auto [url, ca] = endpoint();
  httpsclient::Request r;
  r.Method = "POST";
  r.Url = url;
  r.CAFile = ca;
  r.Body = w.take();
  r.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + opts.APIToken}};
  if (stream) r.Headers.emplace_back("Accept", "text/event-stream");
  return r;
}

// The service's error answer as text: its message when it sent one, else the status.
std::string apiErrorText(const httpsclient::Response& resp, const std::string& token) {
  std::string msg;
  auto v = json::Parse(resp.Body);
  if (v && v->is_object()) {
    if (const auto* e = v->as_object().if_contains("error"); e && e->is_object()) {
      if (const auto* m = e->as_object().if_contains("message"); m && m->is_string()) msg = std::string(m->as_string());
    }
  }
  if (msg.empty()) msg = resp.Status;
  return redact(errs::sprintf("status code: %d, message: %s", resp.StatusCode, msg), token);
}

std::string strMember(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
int64_t intMember(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}

// A complete answer, or a chunk of a streamed one (content taken from "delta" then).
errs::Result<ChatCompletionResponse> parseAnswer(std::string_view text, bool chunk) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (!v->is_object()) return errs::New("answer is not a JSON object");
  const auto& o = v->as_object();
  if (const auto* e = o.if_contains("error"); e && e->is_object()) {
    std::string m = strMember(e->as_object(), "message");
    return errs::New(m.empty() ? std::string("error answer") : m);
  }
  ChatCompletionResponse r;
  r.Model = strMember(o, "model");
  r.Created = intMember(o, "created");
  if (const auto* u = o.if_contains("usage"); u && u->is_object()) {
    r.Usage.PromptTokens = intMember(u->as_object(), "prompt_tokens");
    r.Usage.CompletionTokens = intMember(u->as_object(), "completion_tokens");
    r.Usage.TotalTokens = intMember(u->as_object(), "total_tokens");
  }
  if (const auto* cs = o.if_contains("choices"); cs && cs->is_array()) {
    for (const auto& cv : cs->as_array()) {
      if (!cv.is_object()) return errs::New("choice is not a JSON object");
      const auto& co = cv.as_object();
      ChatCompletionChoice ch;
      ch.Index = intMember(co, "index");
      ch.FinishReason = strMember(co, "finish_reason");
      if (const auto* m = co.if_contains(chunk ? "delta" : "message"); m && m->is_object())
        ch.Content = strMember(m->as_object(), "content");
      r.Choices.push_back(std::move(ch));
    }
  }
  return r;
}

PacketPtr choicePacket(const ChatCompletionChoice& ch) {
  auto p = packet::MakeOpenAIPacket();
  p->Index = ch.Index;
  p->Text = ch.Content;
  p->FinishReason = ch.FinishReason;
  return p;
}

// The streaming task's state, driven by the body pieces as they arrive.
class StreamReader {
 public:
  StreamReader(ctx::Context c, std::shared_ptr<PacketChan> ch) : c_(std::move(c)), ch_(std::move(ch)) {}

  // False ends the transfer: the stream is over, failed, or nobody takes the packets.
  bool feed(std::string_view data) {
    buf_.append(data);
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!onLine(line)) return false;
    }
    if (buf_.size() > MaxEventLineSize) {
      fail("event line too long");
      return false;
    }
    return true;
  }

  // The transfer ended; err is its failure, if any.
  void finish(const errs::Error& err) {
    if (ended_) return;
    if (err) {
      fail(err.message());
      return;
    }
    // A stream that ends without its end marker ends all the same; a last event without its
    // blank line still counts.
    if (!buf_.empty()) (void)onLine(buf_);
    if (!ended_ && !data_.empty()) (void)dispatch();
  }

  bool ended() const { return ended_; }

 private:
  bool onLine(const std::string& line) {
    if (line.empty()) return dispatch();
    if (line.starts_with(":")) return true;  // a comment
    if (line.starts_with("data:")) {
      std::string_view d = std::string_view(line).substr(5);
      if (d.starts_with(" ")) d.remove_prefix(1);
      if (!data_.empty()) data_ += "\n";
      data_.append(d);
    }
    return true;  // other fields (event, id, retry) carry nothing for us
  }

  bool dispatch() {
    if (data_.empty()) return true;
    std::string d = std::move(data_);
    data_.clear();
    if (d == "[DONE]") {
      ended_ = true;
      return false;
    }
    auto chunk = parseAnswer(d, true);
    if (!chunk) {
      fail(chunk.error().message());
      return false;
    }
    if (!chunk->Model.empty() && !headerSent_) {
      headerSent_ = true;
      auto h = packet::MakeOpenAIPacket();
      h->Model = chunk->Model;
      h->Created = chunk->Created;
      if (!send(h)) return false;
    }
    for (const auto& ch : chunk->Choices)
      if (!send(choicePacket(ch))) return false;
    return true;
  }

  bool send(const PacketPtr& p) {
    errs::Error e = ch_->send(c_, p);
    if (!e) return true;
    if (errs::is(e, ctx::ErrChanClosed))
      ended_ = true;  // the reader stopped: nobody is left to tell
    else
      fail(e.message());  // the call's context ended while the reader was behind
    return false;
  }

  void fail(const std::string& why) {
    ended_ = true;
    auto p = CreateErrorPacket(errs::sprintf("error in recv of streaming data: %v", why));
    // The call's context may have ended already (that may be the failure): the packet may still
    // wait a little for room, never for ever.
    if (ch_->try_send(p)) return;
    auto [gc, cancel] = ctx::WithTimeout(ctx::Context(), ErrorPacketGrace);
    (void)ch_->send(gc, p);
    cancel();
  }

  ctx::Context c_;
  std::shared_ptr<PacketChan> ch_;
  std::string buf_, data_;
  bool headerSent_ = false;
  bool ended_ = false;
};

}  // namespace

void SetBaseURL(std::string url) {
  Settings& s = settings();
  tsa::Lock lk(s.m);
  s.baseURL = std::move(url);
}

void SetCAFile(std::string path) {
  Settings& s = settings();
  tsa::Lock lk(s.m);
  s.caFile = std::move(path);
}

PacketPtr CreateErrorPacket(std::string_view errStr) {
  auto p = packet::MakeOpenAIPacket();
  p->FinishReason = "error";
  p->Error = std::string(errStr);
  return p;
}

std::vector<PacketPtr> marshalResponse(const ChatCompletionResponse& resp) {
  std::vector<PacketPtr> out;
  auto h = packet::MakeOpenAIPacket();
  h->Model = resp.Model;
  h->Created = resp.Created;
  if (resp.Usage.TotalTokens != 0) h->Usage = resp.Usage;  // convertUsage
  out.push_back(h);
  for (const auto& ch : resp.Choices) out.push_back(choicePacket(ch));
  return out;
}

errs::Result<std::vector<PacketPtr>> RunCompletion(const ctx::Context& c, const sstore::OpenAIOptsType* opts,
                                                   const std::vector<sstore::OpenAIPromptMessageType>& prompt) {
  if (errs::Error e = checkOpts(opts)) return e;
  auto [resp, f] = httpsclient::Do(c, buildRequest(*opts, prompt, false));
  if (f.err) return errs::errorf("error calling openai API: %v", redact(f.err.message(), opts->APIToken));
  if (resp.StatusCode != 200) return errs::errorf("error calling openai API: %v", apiErrorText(resp, opts->APIToken));
  auto answer = parseAnswer(resp.Body, false);
  if (!answer) return errs::errorf("error calling openai API: %v", redact(answer.error().message(), opts->APIToken));
  if (answer->Choices.empty()) return errs::New("no response received");
  return marshalResponse(*answer);
}

errs::Result<std::shared_ptr<PacketChan>> RunCompletionStream(
    const ctx::Context& c, const sstore::OpenAIOptsType* opts,
    const std::vector<sstore::OpenAIPromptMessageType>& prompt) {
  if (errs::Error e = checkOpts(opts)) return e;
  auto ch = std::make_shared<PacketChan>(DefaultStreamChanSize);
  // The task reports whether the service accepted the request (an empty error) before it
  // streams; the opener returns the channel only then.
  auto opened = std::make_shared<std::promise<errs::Error>>();
  std::future<errs::Error> openedF = opened->get_future();
  httpsclient::Request req = buildRequest(*opts, prompt, true);
  std::string token = opts->APIToken;
  errs::Error started = ctx::Go("openai-stream", [c, ch, opened, req = std::move(req), token]() {
    bool reported = false;
    auto report = [&](errs::Error e) {
      if (!reported) opened->set_value(std::move(e));
      reported = true;
    };
    StreamReader rd(c, ch);
    std::string errBody;
    bool accepted = false;
    auto [resp, f] = httpsclient::Stream(
        c, req,
        [&](const httpsclient::Response& r) {
          accepted = r.StatusCode == 200;
          if (accepted) report({});
          return true;
        },
        [&](std::string_view d) {
          if (!accepted) {
            // The error answer, kept for its message (bounded).
            if (errBody.size() + d.size() > 65536) return false;
            errBody.append(d);
            return true;
          }
          return rd.feed(d);
        });
    if (!accepted) {
      std::string why;
      if (f.err) {
        why = redact(f.err.message(), token);
      } else {
        resp.Body = std::move(errBody);
        why = apiErrorText(resp, token);
      }
      report(errs::errorf("error calling openai API: %v", why));
      ch->close();
      return;
    }
    rd.finish(f.err ? errs::New(redact(f.err.message(), token)) : errs::Error());
    ch->close();
  });
  if (started) return errs::errorf("error calling openai API: %v", started);
  errs::Error err;
  try {
    err = openedF.get();
  } catch (const std::future_error&) {
    // The task ended by an exception before it could tell (logged by its guard).
    err = errs::New("error calling openai API: stream task failed");
  }
  if (err) return err;
  return ch;
}

}  // namespace openai
