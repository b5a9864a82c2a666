// The "comment" command: a comment line in the screen.

#include "tarnsrv/pkg/cmdrunner/commentcmd.h"

#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/sstore/lines.h"

namespace cmdrunner {

CmdResult CommentCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, errs::errorf("/comment error: %w", ids.error())};
  std::string text = firstArg(pk);
  // Only the test ignores white space: the text that passes it is stored as given, with its outer
  // spaces.
  if (text.find_first_not_of(" \t\n\r\v\f") == std::string::npos) {
    return {nullptr, errs::New("cannot post empty comment")};
  }
  auto line = sstore::AddCommentLine(c, ids->ScreenId, "user", text);
  if (!line.ok()) return {nullptr, line.error()};
  // Leaves the new line's id and number in the context that EvalCommand attached, which reads them
  // back for the history item once this handler returns. No remote is involved, hence the null.
  updateHistoryContext(c, line->get(), nullptr);
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Line = *line;
  selectAddedLine(c, ids->ScreenId, (*line)->LineNum, "/comment", *upd);
  return {upd, {}};
}

}  // namespace cmdrunner
