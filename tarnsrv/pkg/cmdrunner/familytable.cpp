// The table entries of the screen, session, line, history and bookmark commands.

#include "tarnsrv/pkg/cmdrunner/familycmds.h"

namespace cmdrunner {

bool isIdText(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex && ch != '-') return false;
  }
  return true;
}

bool resolveStrictTrue(std::string_view arg) { return arg == "1" || arg == "true"; }

void addFamilyCommands(std::map<std::string, MetaCmdEntryType>& m) {
  auto add = [&m](const char* name, MetaCmdFn fn, bool isAlias = false) { m[name] = MetaCmdEntryType{isAlias, fn}; };
  add("session", SessionCommand);
  add("session:open", SessionOpenCommand);
  add("session:new", SessionOpenCommand, true);
  add("session:set", SessionSetCommand);
  add("session:delete", SessionDeleteCommand, true);
  add("session:purge", SessionDeleteCommand);
  add("session:archive", SessionArchiveCommand);
  add("session:showall", SessionShowAllCommand);
  add("session:show", SessionShowCommand);
  add("session:openshared", SessionOpenSharedCommand);
  add("clear", ClearCommand);
  add("screen", ScreenCommand);
  add("screen:archive", ScreenArchiveCommand);
  add("screen:purge", ScreenPurgeCommand);
  add("screen:open", ScreenOpenCommand);
  add("screen:new", ScreenOpenCommand, true);
  add("screen:set", ScreenSetCommand);
  add("screen:showall", ScreenShowAllCommand);
  add("screen:reset", ScreenResetCommand);
  add("screen:webshare", ScreenWebShareCommand);
  add("screen:resize", ScreenResizeCommand);
  add("line", LineCommand);
  add("line:show", LineShowCommand);
  add("line:star", LineStarCommand);
  add("line:pin", LinePinCommand);
  add("line:archive", LineArchiveCommand);
  add("line:purge", LinePurgeCommand);
  add("line:setheight", LineSetHeightCommand);
  add("line:view", LineViewCommand);
  add("line:set", LineSetCommand);
  add("line:bookmark", LineBookmarkCommand);
  add("history", HistoryCommand);
  add("history:viewall", HistoryViewAllCommand);
  add("history:purge", HistoryPurgeCommand);
  add("bookmarks:show", BookmarksShowCommand);
  add("bookmark:set", BookmarkSetCommand);
  add("bookmark:delete", BookmarkDeleteCommand);
}

}  // namespace cmdrunner
