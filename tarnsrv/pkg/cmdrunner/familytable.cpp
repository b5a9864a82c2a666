// Small argument checks shared by the screen, session, line, history and bookmark commands.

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

}  // namespace cmdrunner
