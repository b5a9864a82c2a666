// Handlers that add lines to a screen, and what they record for the history item.

#include "platform/log/log.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/screens.h"

namespace cmdrunner {

void selectAddedLine(const ctx::Context& c, const std::string& screenId, int64_t lineNum, std::string_view cmdName,
                     sstore::ModelUpdate& upd) {
  sstore::EditMap edit;
  edit[sstore::ScreenField_SelectedLine] = sqldb::Value(lineNum);
  edit[sstore::ScreenField_Focus] = sqldb::Value(std::string(sstore::ScreenFocusInput));
  auto screen = sstore::UpdateScreen(c, screenId, edit);
  if (!screen.ok()) {
    tlog::Printf("%s error updating screen selected line: %v\n", cmdName, screen.error());
  } else if (*screen) {
    upd.Screens.push_back(*screen);
  }
}

void updateHistoryContext(const ctx::Context& c, const sstore::LineType* line, const sstore::CmdType* cmd) {
  auto hctx = getHistoryContext(c);
  if (!hctx) return;
  if (line) {
    hctx->LineId = line->LineId;
    hctx->LineNum = line->LineNum;
  }
  if (cmd) hctx->RemotePtr = std::make_shared<sstore::RemotePtrType>(cmd->Remote);
}

CmdResult CommentCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, errs::errorf("/comment error: %w", ids.error())};
  std::string text = firstArg(pk);
  if (text.find_first_not_of(" \t\n\r\v\f") == std::string::npos) {
    return {nullptr, errs::New("cannot post empty comment")};
  }
  auto line = sstore::AddCommentLine(c, ids->ScreenId, "user", text);
  if (!line.ok()) return {nullptr, line.error()};
  updateHistoryContext(c, line->get(), nullptr);
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Line = *line;
  selectAddedLine(c, ids->ScreenId, (*line)->LineNum, "/comment", *upd);
  return {upd, {}};
}

}  // namespace cmdrunner
