// The AI chat command: a running command with an AI line, and the task that writes the answer
// into the line's output file as packet lines while it arrives.

#include <algorithm>

#include "platform/log/log.h"
#include "platform/utf8/utf8.h"
#include "tarnsrv/pkg/cmdrunner/chatcmd.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/cmdrunner/runcmd.h"
#include "tarnsrv/pkg/remote/openai/openai.h"
#include "tarnsrv/pkg/sstore/client.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/screens.h"

namespace cmdrunner {

namespace {

// How long an error packet may wait for the output file, whatever the answer's limit did.
constexpr auto ErrorWriteTimeout = std::chrono::seconds(5);
// How long the streamed answer's channel may stay open past the answer's limit: the AI client
// closes it once that limit passes, after at most its own few seconds for the final error.
constexpr auto StreamCloseGrace = std::chrono::seconds(15);

void singleAnswer(const ctx::Context& tc, const ctx::Context& last, const sstore::CmdType& cmd,
                  const sstore::OpenAIOptsType& opts, const PromptList& prompt, int64_t* pos) {
  auto packets = openai::RunCompletion(tc, &opts, prompt);
  if (!packets.ok()) {
    writeErrorToPty(last, cmd, errs::sprintf("error calling OpenAI API: %v", packets.error()), *pos);
    return;
  }
  for (const auto& p : *packets) {
    if (auto e = writePacketToPty(tc, cmd, p.get(), pos)) {
      writeErrorToPty(last, cmd, errs::sprintf("error writing response to ptybuffer: %v", e), *pos);
      return;
    }
  }
}

void streamAnswer(const ctx::Context& tc, const ctx::Context& last, ctx::Clock::duration limit,
                  const sstore::CmdType& cmd, const sstore::OpenAIOptsType& opts, const PromptList& prompt,
                  int64_t* pos) {
  // The stream's own context: ending it when the reading stops ends the client's streaming task
  // and closes the HTTP stream at once, also while the task waits for more of the answer.
  auto [sc, scancel] = ctx::WithCancel(tc);
  auto opened = openai::RunCompletionStream(sc, &opts, prompt);
  if (!opened.ok()) {
    scancel();
    writeErrorToPty(last, cmd, errs::sprintf("error calling OpenAI API: %v", opened.error()), *pos);
    return;
  }
  std::shared_ptr<openai::PacketChan> ch = *opened;
  // On every way out: the closed channel frees the task while it waits for room.
  struct Stopper {
    std::shared_ptr<openai::PacketChan> ch;
    ctx::CancelFunc cancel;
    ~Stopper() {
      ch->close();
      cancel();
    }
  } stopper{ch, scancel};
  // The client's final error packet may come after the answer's limit: the packets are taken
  // until the client closes the channel, which it does once that limit has passed.
  auto [rc, rcancel] = ctx::WithTimeout(last, limit + StreamCloseGrace);
  for (;;) {
    auto r = ch->recv(rc);
    if (!r.ok()) {
      writeErrorToPty(last, cmd, errs::sprintf("error in recv of streaming data: %v", r.error()), *pos);
      break;
    }
    if (!*r) break;
    const openai::PacketPtr& p = **r;
    if (p->FinishReason == "error") {
      // The client's last word: written under its own limit, as the answer's may be over.
      writeErrorToPty(last, cmd, p->Error, *pos);
      break;
    }
    if (auto e = writePacketToPty(tc, cmd, p.get(), pos)) {
      writeErrorToPty(last, cmd, errs::sprintf("error writing response to ptybuffer: %v", e), *pos);
      break;
    }
  }
  rcancel();
}

}  // namespace

errs::Error writePacketToPty(const ctx::Context& c, const sstore::CmdType& cmd, const packet::PacketType* pk,
                             int64_t* pos) {
  auto line = packet::MarshalPacket(pk);
  if (!line.ok()) return line.error();
  const int64_t maxSize = cmd.TermOpts.MaxPtySize;
  // A write past the end would wrap the file and tear its first packet line.
  if (maxSize > 0 && *pos + static_cast<int64_t>(line->size()) > maxSize - OpenAIErrorPacketRoom) {
    return errs::errorf("answer too long for the output file (max %d bytes)", maxSize);
  }
  auto upd = sstore::AppendToCmdPtyBlob(c, cmd.ScreenId, cmd.LineId, *line, *pos);
  if (!upd.ok()) return upd.error();
  *pos += static_cast<int64_t>(line->size());
  sstore::MainBus().SendScreenUpdate(cmd.ScreenId, *upd);
  return {};
}

void writeErrorToPty(const ctx::Context& last, const sstore::CmdType& cmd, std::string_view errStr, int64_t pos) {
  const int64_t maxSize = cmd.TermOpts.MaxPtySize;
  std::string text(errStr);
  std::string line;
  for (;;) {
    auto m = packet::MarshalPacket(openai::CreateErrorPacket(text).get());
    if (!m.ok()) {
      tlog::Printf("error writing error packet to openai response: %v\n", m.error());
      return;
    }
    line = std::move(*m);
    if (maxSize <= 0 || pos + static_cast<int64_t>(line.size()) <= maxSize || text.empty()) break;
    text.resize(utf8::cut_len(text, text.size() / 2));
  }
  if (maxSize > 0 && pos + static_cast<int64_t>(line.size()) > maxSize) {
    tlog::Printf("error writing ptyupdate for openai response: %v\n", errs::New("no room left in the output file"));
    return;
  }
  auto [wc, cancel] = ctx::WithTimeout(last, ErrorWriteTimeout);
  auto upd = sstore::AppendToCmdPtyBlob(wc, cmd.ScreenId, cmd.LineId, line, pos);
  cancel();
  if (!upd.ok()) {
    tlog::Printf("error writing ptyupdate for openai response: %v\n", upd.error());
    return;
  }
  sstore::MainBus().SendScreenUpdate(cmd.ScreenId, *upd);
}

namespace {

// Ends the chat command: its done record, published to the screen's clients; the update that
// carries it (null when it could not be recorded).
std::shared_ptr<sstore::ModelUpdate> finishOpenAITask(const ctx::Context& last, const sstore::CmdType& cmd, bool failed,
                                                      ctx::Clock::time_point start) {
  base::CommandKey ck = base::MakeCommandKey(cmd.ScreenId, cmd.LineId);
  auto done = packet::MakeCmdDonePacket(ck);
  done->ExitCode = failed ? 1 : 0;
  done->DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(ctx::Clock::now() - start).count();
  auto upd = sstore::UpdateCmdDoneInfo(last, ck, done.get(), failed ? sstore::CmdStatusError : sstore::CmdStatusDone);
  if (!upd.ok()) {
    tlog::Printf("error updating cmddoneinfo (in openai): %v\n", upd.error());
    return nullptr;
  }
  sstore::MainBus().SendScreenUpdate(cmd.ScreenId, *upd);
  return *upd;
}

}  // namespace

void runOpenAITask(const CmdTaskContext& task, ctx::Clock::duration limit, bool stream,
                   const std::shared_ptr<sstore::CmdType>& cmd, const sstore::OpenAIOptsType& opts,
                   const PromptList& prompt) {
  const auto start = ctx::Clock::now();
  // Not a structured binding: clang before 16 cannot capture one in the lambda below.
  auto timed = ctx::WithTimeout(task.Work, limit);
  const ctx::Context& tc = timed.first;
  auto& cancel = timed.second;
  int64_t pos = 0;
  errs::Error caught = ctx::RunGuarded("doOpenAICompletion", [&] {
    if (stream) {
      streamAnswer(tc, task.Last, limit, *cmd, opts, prompt, &pos);
    } else {
      singleAnswer(tc, task.Last, *cmd, opts, prompt, &pos);
    }
  });
  if (caught) writeErrorToPty(task.Last, *cmd, caught.message(), pos);
  (void)finishOpenAITask(task.Last, *cmd, static_cast<bool>(caught), start);
  cancel();
}

void doOpenAICompletion(const CmdTaskContext& tc, std::shared_ptr<sstore::CmdType> cmd, sstore::OpenAIOptsType opts,
                        PromptList prompt) {
  runOpenAITask(tc, OpenAITimeout, false, cmd, opts, prompt);
}

void doOpenAIStreamCompletion(const CmdTaskContext& tc, std::shared_ptr<sstore::CmdType> cmd,
                              sstore::OpenAIOptsType opts, PromptList prompt) {
  runOpenAITask(tc, OpenAITimeout, true, cmd, opts, prompt);
}

CmdResult OpenAICommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  // The AI command records a remote like every command: without one nothing is made.
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen | R_Remote);
  if (!ids.ok()) return {nullptr, errs::errorf("/%s error: %w", GetCmdStr(pk), ids.error())};
  auto cdata = sstore::EnsureClientData(c);
  if (!cdata.ok()) return {nullptr, errs::errorf("cannot retrieve client data: %v", cdata.error())};
  if (!(*cdata)->OpenAIOpts || (*cdata)->OpenAIOpts->APIToken.empty()) {
    return {nullptr, errs::New("no openai API token found, configure in client settings")};
  }
  sstore::OpenAIOptsType opts = *(*cdata)->OpenAIOpts;
  if (opts.Model.empty()) opts.Model = OpenAIDefaultModel;
  if (opts.MaxTokens == 0) opts.MaxTokens = openai::DefaultMaxTokens;
  std::string promptStr = firstArg(pk);
  if (promptStr.empty()) return {nullptr, errs::New("openai error, prompt string is blank")};
  std::string pterm = defaultStr(kwarg(pk, "wterm"), "MxM");
  auto uiTerm = GetUITermOpts(pk.UIContext ? pk.UIContext->WinSize.get() : nullptr, pterm);
  if (!uiTerm.ok()) return {nullptr, errs::errorf("openai error, invalid 'pterm' value %q: %v", pterm, uiTerm.error())};
  sstore::TermOpts termOpts;
  termOpts.Rows = uiTerm->Rows;
  termOpts.Cols = uiTerm->Cols;
  termOpts.FlexRows = true;
  termOpts.MaxPtySize = OpenAIMaxPtySize;
  auto cmd = makeDynCmd(c, "chat", *ids, pk.GetRawStr(), termOpts);
  if (!cmd.ok()) {
    tlog::Printf("openai error, cannot make dyn cmd: %v\n", cmd.error());
    return {nullptr, errs::New("openai error, cannot make dyn cmd")};
  }
  auto line = sstore::AddOpenAILine(c, ids->ScreenId, "user", cmd->get());
  if (!line.ok()) {
    // The output file belongs to the line that was not made.
    if (auto e = sstore::DeletePtyOutFile(c, ids->ScreenId, (*cmd)->LineId)) {
      tlog::Printf("openai error removing output file: %v\n", e);
    }
    return {nullptr, errs::errorf("cannot add new line: %v", line.error())};
  }

  PromptList prompt{sstore::OpenAIPromptMessageType{"user", promptStr, ""}};
  bool stream = resolveBool(kwarg(pk, "stream"), true);
  // The task gets a copy: the command in the answer is read while the task runs.
  auto taskCmd = std::make_shared<sstore::CmdType>(**cmd);
  auto started = goCmdTask("openai-chat", [taskCmd, opts, prompt, stream](const CmdTaskContext& tc) {
    if (stream) {
      doOpenAIStreamCompletion(tc, taskCmd, opts, prompt);
    } else {
      doOpenAICompletion(tc, taskCmd, opts, prompt);
    }
  });
  if (started) {
    // Nothing will answer: the line ends at once, with the reason in its output.
    writeErrorToPty(c, *taskCmd, started.message(), 0);
    // The answer below carries the ended command, not the running one.
    if (auto fin = finishOpenAITask(c, *taskCmd, true, ctx::Clock::now()); fin && fin->Cmd) *cmd = fin->Cmd;
  }

  updateHistoryContext(c, line->get(), cmd->get());
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Line = *line;
  upd->Cmd = *cmd;
  selectAddedLine(c, ids->ScreenId, (*line)->LineNum, "openai", *upd);
  return {upd, {}};
}

}  // namespace cmdrunner
