// Client, telemetry and set commands.

#include "tarnsrv/pkg/cmdrunner/clientcmds.h"

#include <algorithm>

#include "platform/ctx/ctx.h"
#include "platform/log/log.h"
#include "platform/tsa/thread_annotations.h"
#include "platform/utf8/utf8.h"
#include "tarnsrv/pkg/cmdrunner/answers.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/screenupdate.h"
#include "tarnsrv/pkg/tcloud/tcloud.h"
#include "tarnsrv/pkg/tcloud/webshare.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace cmdrunner {

namespace {

// Tests presence, not content, so an option given with an empty value still counts as given: an
// empty "openaimodel" reaches its validator and is stored as empty, while an empty
// "openaiapitoken" is refused there.
bool hasKwarg(const FeCommandPacketType& pk, const char* key) { return pk.Kwargs.count(key) != 0; }

// The client record in an update: the cleaned copy, so no token leaves even before the front
// end's own cleaning.
std::shared_ptr<sstore::ModelUpdate> clientUpdate(const std::shared_ptr<sstore::ClientData>& cdata) {
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->ClientData = sstore::Clean(cdata);
  return upd;
}

// The flag changes only the error text. Commands that write call this twice, once before the
// change and once after it, so the answer carries what the store holds rather than the working
// copy.
errs::Result<std::shared_ptr<sstore::ClientData>> loadClient(const ctx::Context& c, bool updated) {
  auto cdata = sstore::EnsureClientData(c);
  if (!cdata.ok()) {
    return updated ? errs::errorf("cannot retrieve updated client data: %v", cdata.error())
                   : errs::errorf("cannot retrieve client data: %v", cdata.error());
  }
  return cdata;
}

// The first character that is not printable, by its byte position; npos when there is none.
size_t firstUnprintable(std::string_view s, std::string_view* ch) {
  // Steps by whole characters but counts bytes, so a control character right after a two-byte "é"
  // is reported at 2, not 1.
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = utf8::decode_rune(s, i, &len);
    // A byte that starts no character reads as the replacement character, which is printable.
    if (r >= 0 && !isPrintableRune(r)) {
      *ch = s.substr(i, len);
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// The command work: the tasks commands leave running, and the context their last writes use.
struct CmdWork {
  // Made from a fresh context, not from the group's, so stopping the group leaves it live and an
  // ending task can still record its result. StopCmdTasks cancels it only when the limit passes.
  std::pair<ctx::Context, ctx::CancelFunc> last = ctx::WithCancel(ctx::Context());
  ctx::TaskGroup group;  // declared last: joined before the context goes
};
tsa::Mutex cmdWorkMu;
std::shared_ptr<CmdWork> cmdWorkPtr GUARDED_BY(cmdWorkMu);  // made on first use

// Hands out a shared copy, so callers use the group outside the lock and it stays alive even if
// StopCmdTasks takes the pointer meanwhile. With make false, null means that no command work was
// started since the last stop.
std::shared_ptr<CmdWork> cmdWork(bool make) EXCLUDES(cmdWorkMu) {
  tsa::Lock lk(cmdWorkMu);
  if (!cmdWorkPtr && make) cmdWorkPtr = std::make_shared<CmdWork>();
  return cmdWorkPtr;
}

// Runs fn as command work on a context of its own, limited to the cloud client's limit.
void goCloudTask(std::string name, std::function<void(const ctx::Context&)> fn) {
  // Best effort, as the send itself (its failure is only logged): Go logs a task that cannot
  // start, and the setting has taken effect locally either way.
  (void)goCmdTask(std::move(name), [fn = std::move(fn)](const CmdTaskContext& tc) {
    // Derived from the work context, so the call ends at the cloud limit or when StopCmdTasks
    // stops the group, whichever comes first.
    auto [c, cancel] = ctx::WithTimeout(tc.Work, tcloud::TCloudDefaultTimeout);
    fn(c);
    cancel();
  });
}

}  // namespace

// Runs fn in the current group, which the first call makes, as does the first call after a
// StopCmdTasks. The returned error tells only whether the task could start; fn has to log or
// record its own failures.
errs::Error goCmdTask(std::string name, std::function<void(const CmdTaskContext&)> fn) {
  std::shared_ptr<CmdWork> w = cmdWork(true);
  // The task holds the contexts, never the group: a group must not be destroyed by its own task.
  return w->group.Go(std::move(name), [fn = std::move(fn), tc = CmdTaskContext{w->group.context(), w->last.first}] {
    fn(tc);
  });
}

// Waits without stopping anything and without making a group. An error means that c ended first;
// with no group there is nothing to wait for, and the result is success.
errs::Error waitCmdTasks(const ctx::Context& c) {
  std::shared_ptr<CmdWork> w = cmdWork(false);
  return w ? w->group.Wait(c) : errs::Error();
}

// Ends the tasks in two steps: first their work contexts are cancelled while last writes may go on
// for up to the limit, then those are cancelled too. An error says the second step was needed; the
// tasks are joined in both cases.
errs::Error StopCmdTasks(ctx::Clock::duration limit) {
  std::shared_ptr<CmdWork> w;
  {
    tsa::Lock lk(cmdWorkMu);
    // Moving the pointer out leaves it null, so a later command gets a new group with live
    // contexts, and a second stop returns at once. The lock is released before the wait, so other
    // commands are not held up by it.
    w = std::move(cmdWorkPtr);
  }
  if (!w) return {};
  w->group.Stop();
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), limit);
  errs::Error late;
  // An error here is the limit passing. With a limit of 200ms the message reads "after 200ms", as
  // the duration is converted to whole milliseconds.
  if (w->group.Wait(c)) {
    late = errs::errorf("command tasks still running after %dms, their last writes cancelled",
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    tlog::Printf("[error] %v\n", late);
    // Has to come before the Join below: a task blocked in a last write would otherwise never
    // return, and the Join would wait for it forever.
    w->last.second();
  }
  cancel();
  // Reached on both paths, so no task of this group is still using the store when the caller goes
  // on to close it. Join takes no limit, so every task must return once both of its contexts are
  // cancelled.
  w->group.Join();
  return late;
}

const std::vector<SetVarScope>& SetVarScopes() {
  // A scope with an empty list is known but takes no variable, so any "line.x" or "remote.x" is
  // refused just like an unknown scope. The static list is built once, and the returned reference
  // stays valid.
  static const std::vector<SetVarScope> scopes = {
      {"global", {}},
      {"client", {"telemetry"}},
      {"session", {"name", "pos"}},
      {"screen", {"name", "tabcolor", "tabicon", "pos", "pterm", "anchor", "focus", "line"}},
      {"line", {}},
      {"connection", {"alias", "connectmode", "key", "password", "autoinstall", "color"}},
      {"remote", {}},
  };
  return scopes;
}

errs::Error validateOpenAIAPIToken(std::string_view token) {
  if (token.empty()) return errs::New("invalid openai token, zero length");
  // The limit counts bytes, not characters, and is checked before the scan so that an overlong
  // value is never walked.
  if (token.size() > MaxOpenAIAPITokenLen) return errs::New("invalid openai token, too long");
  std::string_view ch;
  if (size_t idx = firstUnprintable(token, &ch); idx != std::string_view::npos) {
    // Quotes just the offending character and its byte position, which keeps the rest of the token
    // out of the error text.
    return errs::errorf("invalid openai token, char at idx:%d is invalid %q", static_cast<int64_t>(idx), ch);
  }
  // A history replay of a typed "client:set" brings back the mask, never the token.
  if (token == MaskedAPIToken) {
    return errs::errorf("invalid openai token, %q stands for the stored token, type the token itself", MaskedAPIToken);
  }
  return {};
}

errs::Error validateOpenAIModel(std::string_view model) {
  // Unlike the token, an empty model is valid: it clears the stored choice, and "/chat" then asks
  // for its default model.
  if (model.empty()) return {};
  if (model.size() > MaxOpenAIModelLen) return errs::New("invalid openai model, too long");
  std::string_view ch;
  if (size_t idx = firstUnprintable(model, &ch); idx != std::string_view::npos) {
    return errs::errorf("invalid openai model, char at idx:%d is invalid %q", static_cast<int64_t>(idx), ch);
  }
  return {};
}

// Gives found, scope and variable, the last two empty when not found. A name with a dot is taken
// as it is, so "screen.tabcolor" gives "screen" and "tabcolor"; one without a dot has to be in the
// short name map first.
std::tuple<bool, std::string, std::string> resolveSetArg(std::string_view name) {
  std::string full(name);
  if (name.find('.') == std::string_view::npos) {
    const auto& shortNames = SetVarNameMap();
    auto it = shortNames.find(full);
    if (it == shortNames.end()) return {false, "", ""};
    full = it->second;
  }
  // Splits at the first dot, so "session.name.x" looks for the variable "name.x" and is refused.
  // Values in the short name map must have the same scope.variable form for this to work.
  size_t dot = full.find('.');
  std::string scope = full.substr(0, dot);
  std::string var = full.substr(dot + 1);
  for (const auto& s : SetVarScopes()) {
    if (s.ScopeName != scope) continue;
    bool found = std::find(s.VarNames.begin(), s.VarNames.end(), var) != s.VarNames.end();
    if (!found) return {false, "", ""};
    return {true, scope, var};
  }
  return {false, "", ""};
}

CmdResult ClientCommand(const ctx::Context&, const FeCommandPacketType&) {
  return {nullptr, errs::errorf("/client requires a subcommand: %s", formatStrs({"show", "set"}, "or", false))};
}

CmdResult ClientShowCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto cdata = loadClient(c, false);
  if (!cdata.ok()) return {nullptr, cdata.error()};
  auto dbVersion = sstore::GetDBVersion(c);
  if (!dbVersion.ok()) return {nullptr, errs::errorf("cannot retrieve db version: %v\n", dbVersion.error())};
  // Shown when the request carries no UI context or an empty build, since the client's version is
  // known only from there.
  std::string clientVersion = "-";
  if (pk.UIContext && !pk.UIContext->Build.empty()) clientVersion = pk.UIContext->Build;
  const auto& cd = **cdata;
  std::string out;
  out += errs::sprintf("  %-15s %s\n", "userid", cd.UserId);
  out += errs::sprintf("  %-15s %s\n", "clientid", cd.ClientId);
  // The stored flag is the negative one: true prints "off".
  out += errs::sprintf("  %-15s %s\n", "telemetry", cd.ClientOpts.NoTelemetry ? "off" : "on");
  out += errs::sprintf("  %-15s %d\n", "db-version", *dbVersion);
  out += errs::sprintf("  %-15s %s\n", "client-version", clientVersion);
  out += errs::sprintf("  %-15s %s %s\n", "server-version", sstore::TarnVersion, vnbase::GetBuildTime());
  out += errs::sprintf("  %-15s %s (%s)\n", "arch", vnbase::ClientArch(), vnbase::MacOSRelease());
  return infoReportAnswer("client info", out);
}

// Options are handled in the fixed order below, not in the order typed, and each is checked and
// stored before the next is looked at. A failure returns at once and leaves the earlier ones
// stored: a valid termfontsize stays set when openaimaxtokens is then refused.
CmdResult ClientSetCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto cdata = loadClient(c, false);
  if (!cdata.ok()) return {nullptr, cdata.error()};
  // One working copy takes every option given; each option is then stored alone, so the options
  // set here and those other commands set meanwhile all stay.
  sstore::FeOptsType feOpts = (*cdata)->FeOpts;
  // The AI options may be absent from the record, in which case the copy starts from default
  // values.
  sstore::OpenAIOptsType aiOpts = (*cdata)->OpenAIOpts ? *(*cdata)->OpenAIOpts : sstore::OpenAIOptsType{};
  // Holds option names, never values, because the list goes into the message shown to the user and
  // the token must not. It also tells whether any option was given.
  std::vector<std::string> updated;

  if (hasKwarg(pk, "termfontsize")) {
    auto size = resolveNonNegInt(kwarg(pk, "termfontsize"), 0);
    if (!size.ok()) {
      return {nullptr, errs::errorf("invalid termfontsize, must be a number between %d-%d: %v", TermFontSizeMin,
                                    TermFontSizeMax, size.error())};
    }
    if (*size < TermFontSizeMin || *size > TermFontSizeMax) {
      return {nullptr,
              errs::errorf("invalid termfontsize, must be a number between %d-%d", TermFontSizeMin, TermFontSizeMax)};
    }
    feOpts.TermFontSize = *size;
    // The key picks the member to be stored from the copy, so it has to name the field set just
    // above.
    if (auto e = sstore::UpdateClientFeOptsKey(c, feOpts, "termfontsize")) {
      return {nullptr, errs::errorf("error updating client feopts: %v", e)};
    }
    updated.push_back("termfontsize");
  }
  if (hasKwarg(pk, "openaiapitoken")) {
    std::string token = kwarg(pk, "openaiapitoken");
    if (auto e = validateOpenAIAPIToken(token)) return {nullptr, e};
    aiOpts.APIToken = token;
    if (auto e = sstore::UpdateClientOpenAIOptsKey(c, aiOpts, "apitoken")) {
      return {nullptr, errs::errorf("error updating client openai api token: %v", e)};
    }
    updated.push_back("openaiapitoken");
  }
  if (hasKwarg(pk, "openaimodel")) {
    std::string model = kwarg(pk, "openaimodel");
    if (auto e = validateOpenAIModel(model)) return {nullptr, e};
    aiOpts.Model = model;
    if (auto e = sstore::UpdateClientOpenAIOptsKey(c, aiOpts, "model")) {
      return {nullptr, errs::errorf("error updating client openai model: %v", e)};
    }
    updated.push_back("openaimodel");
  }
  if (hasKwarg(pk, "openaimaxtokens")) {
    auto n = parseInt64(kwarg(pk, "openaimaxtokens"));
    if (!n.ok()) return {nullptr, errs::errorf("error updating client openai maxtokens, invalid number: %v", n.error())};
    // Zero is in range and means no choice of one's own: with 0 stored, "/chat" asks for 1000
    // tokens.
    if (*n < 0 || *n > MaxOpenAIMaxTokens) {
      return {nullptr, errs::errorf("error updating client openai maxtokens, out of range: %d", *n)};
    }
    aiOpts.MaxTokens = *n;
    if (auto e = sstore::UpdateClientOpenAIOptsKey(c, aiOpts, "maxtokens")) {
      return {nullptr, errs::errorf("error updating client openai maxtokens: %v", e)};
    }
    updated.push_back("openaimaxtokens");
  }
  if (hasKwarg(pk, "openaimaxchoices")) {
    auto n = parseInt64(kwarg(pk, "openaimaxchoices"));
    if (!n.ok()) {
      return {nullptr, errs::errorf("error updating client openai maxchoices, invalid number: %v", n.error())};
    }
    // Negative numbers parse well and are refused here, so -1 is reported as "out of range: -1"
    // and not as an invalid number.
    if (*n < 0 || *n > MaxOpenAIMaxChoices) {
      return {nullptr, errs::errorf("error updating client openai maxchoices, out of range: %d", *n)};
    }
    aiOpts.MaxChoices = *n;
    if (auto e = sstore::UpdateClientOpenAIOptsKey(c, aiOpts, "maxchoices")) {
      return {nullptr, errs::errorf("error updating client openai maxchoices: %v", e)};
    }
    updated.push_back("openaimaxchoices");
  }
  if (updated.empty()) {
    return {nullptr, errs::errorf("/client:set requires a value to set: %s",
                                  formatStrs({"termfontsize", "openaiapitoken", "openaimodel", "openaimaxtokens",
                                              "openaimaxchoices"},
                                             "or", false))};
  }
  // Read again after the stores, so the update also shows what other commands changed meanwhile.
  auto after = loadClient(c, true);
  if (!after.ok()) return {nullptr, after.error()};
  auto upd = clientUpdate(*after);
  upd->Info = infoMsg(errs::sprintf("client updated %s", formatStrs(updated, "and", false)), 2000);
  return {upd, {}};
}

CmdResult ClientNotifyUpdateWriterCommand(const ctx::Context&, const FeCommandPacketType&) {
  // Reset before the wake-up, so that the writer does not start on the old failure count.
  tcloud::ResetUpdateWriterNumFailures();
  sstore::NotifyUpdateWriter();
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Info = infoMsg("notified update writer", 0);
  return {upd, {}};
}

CmdResult ClientAcceptTosCommand(const ctx::Context& c, const FeCommandPacketType&) {
  auto cdata = loadClient(c, false);
  if (!cdata.ok()) return {nullptr, cdata.error()};
  sstore::ClientOptsType opts = (*cdata)->ClientOpts;
  // The time of acceptance in milliseconds; accepting again replaces the earlier time.
  opts.AcceptedTos = ctx::NowMs();
  // Only the one member: a telemetry switch made meanwhile stays.
  if (auto e = sstore::UpdateClientOptsKey(c, opts, "acceptedtos")) {
    return {nullptr, errs::errorf("error updating client data: %v", e)};
  }
  auto after = loadClient(c, true);
  if (!after.ok()) return {nullptr, after.error()};
  return {clientUpdate(*after), {}};
}

// Stores the setting first and only then tells the cloud service, in the background. The returned
// error covers the store alone; a failed send is logged and the local setting stands.
errs::Error setNoTelemetry(const ctx::Context& c, const sstore::ClientData& cdata, bool noTelemetryVal) {
  sstore::ClientOptsType opts = cdata.ClientOpts;
  opts.NoTelemetry = noTelemetryVal;
  if (auto e = sstore::UpdateClientOptsKey(c, opts, "notelemetry")) {
    return errs::errorf("error trying to update client telemetry: %v", e);
  }
  tlog::Printf("client no-telemetry setting updated to %v\n", noTelemetryVal);
  // The value is captured by copy because the task can outlive this call.
  goCloudTask("no-telemetry-update", [noTelemetryVal](const ctx::Context& tc) {
    if (auto e = tcloud::SendNoTelemetryUpdate(tc, noTelemetryVal)) {
      tlog::Printf("[error] sending no-telemetry update: %v\n", e);
      tlog::Printf("note that telemetry update has still taken effect locally, and will be respected by the client\n");
    }
  });
  return {};
}

CmdResult TelemetryCommand(const ctx::Context&, const FeCommandPacketType&) {
  return {nullptr, errs::errorf("/telemetry requires a subcommand: %s",
                                formatStrs({"show", "on", "off", "send"}, "or", false))};
}

CmdResult TelemetryOnCommand(const ctx::Context& c, const FeCommandPacketType&) {
  auto cdata = loadClient(c, false);
  if (!cdata.ok()) return {nullptr, cdata.error()};
  // Already on: returns without a store, a notice to the service or a send.
  if (!(*cdata)->ClientOpts.NoTelemetry) return {sstore::InfoMsgUpdate("telemetry is already on"), {}};
  if (auto e = setNoTelemetry(c, **cdata, false)) return {nullptr, e};
  // Started only once the setting is stored as on, so the send needs no force. Nothing makes it
  // wait for the notice that setNoTelemetry has just started.
  goCloudTask("telemetry-send", [](const ctx::Context& tc) {
    if (auto e = tcloud::SendTelemetry(tc, false)) {
      tlog::Printf("[error] sending telemetry update (in /telemetry:on): %v\n", e);
    }
  });
  auto after = loadClient(c, true);
  if (!after.ok()) return {nullptr, after.error()};
  auto upd = clientUpdate(*after);
  upd->Info = infoMsg("telemetry is now on", 0);
  return {upd, {}};
}

CmdResult TelemetryOffCommand(const ctx::Context& c, const FeCommandPacketType&) {
  auto cdata = loadClient(c, false);
  if (!cdata.ok()) return {nullptr, cdata.error()};
  if ((*cdata)->ClientOpts.NoTelemetry) return {sstore::InfoMsgUpdate("telemetry is already off"), {}};
  // Turning telemetry off sends only the notice of the switch; no telemetry send follows, as it
  // does when turning it on.
  if (auto e = setNoTelemetry(c, **cdata, true)) return {nullptr, e};
  auto after = loadClient(c, true);
  if (!after.ok()) return {nullptr, after.error()};
  auto upd = clientUpdate(*after);
  upd->Info = infoMsg("telemetry is now off", 0);
  return {upd, {}};
}

CmdResult TelemetryShowCommand(const ctx::Context& c, const FeCommandPacketType&) {
  auto cdata = loadClient(c, false);
  if (!cdata.ok()) return {nullptr, cdata.error()};
  return infoReportAnswer("telemetry info", errs::sprintf("  %-15s %s\n", "telemetry",
                                                        (*cdata)->ClientOpts.NoTelemetry ? "off" : "on"));
}

CmdResult TelemetrySendCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto cdata = loadClient(c, false);
  if (!cdata.ok()) return {nullptr, cdata.error()};
  bool force = resolveBool(kwarg(pk, "force"), false);
  if ((*cdata)->ClientOpts.NoTelemetry && !force) {
    return {nullptr, errs::New("cannot send telemetry, telemetry is off.  pass force=1 to force the send, or turn on "
                               "telemetry with /telemetry:on")};
  }
  // Sent within the command's own context and not as a background task, so the user sees a failure
  // as the command's error.
  if (auto e = tcloud::SendTelemetry(c, force)) return {nullptr, errs::errorf("failed to send telemetry: %v", e)};
  return {sstore::InfoMsgUpdate("telemetry sent"), {}};
}

CmdResult SetCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  // With no flags, no session, screen or remote is required; the result is used for its error
  // alone.
  auto ids = resolveUiIds(c, pk, 0);
  if (!ids.ok()) return {nullptr, ids.error()};
  for (size_t i = 0; i < pk.Args.size(); i++) {
    const std::string& arg = pk.Args[i];
    // Only the first '=' counts, so "session.name=a=b" is checked as "session.name". The part
    // after it is not looked at.
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      // Arguments are numbered from 0 in this message.
      return {nullptr, errs::errorf("/set invalid argument %d, does not contain an '='", static_cast<int64_t>(i))};
    }
    std::string name = arg.substr(0, eq);
    auto [found, scope, var] = resolveSetArg(name);
    if (!found) return {nullptr, errs::errorf("/set invalid setvar %q", name)};
  }
  // The assignments are checked only: "set" changes no setting.
  return {nullptr, {}};
}

}  // namespace cmdrunner
