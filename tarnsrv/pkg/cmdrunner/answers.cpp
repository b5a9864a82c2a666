// What the screen, session, line, history and bookmark commands share: their answers and checks.

#include "tarnsrv/pkg/cmdrunner/answers.h"

#include <ctime>

namespace cmdrunner {

// Turns plain values into what commands show: times and listing rows become text, text becomes an
// info panel, and the panel travels in a model update as the command's answer. The remaining
// helpers normalise updates and check typed arguments.
std::string formatLocalTs(int64_t ms) {
  // Integer division drops the milliseconds, so 1999 gives second 1.
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::shared_ptr<sstore::ModelUpdate> toModelUpdate(const sstore::UpdatePtr& u) {
  // The cast also yields null for a null update, so callers can use the result unchecked.
  auto m = std::dynamic_pointer_cast<sstore::ModelUpdate>(u);
  return m ? m : std::make_shared<sstore::ModelUpdate>();
}

std::shared_ptr<sstore::InfoMsgType> infoMsg(std::string msg, int64_t timeoutMs) {
  auto info = std::make_shared<sstore::InfoMsgType>();
  info->InfoMsg = std::move(msg);
  info->TimeoutMs = timeoutMs;
  return info;
}

std::shared_ptr<sstore::InfoMsgType> infoReport(std::string title, std::string_view text) {
  auto info = std::make_shared<sstore::InfoMsgType>();
  info->InfoTitle = std::move(title);
  info->InfoLines = splitLinesForInfo(text);
  return info;
}

CmdResult infoReportAnswer(std::string title, std::string_view text) {
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Info = infoReport(std::move(title), text);
  return {upd, {}};
}

std::string listingRow(const std::string& name, bool archived, std::string_view id, int64_t idx) {
  // The archived mark is joined before padding, so it shares the name's 30 columns.
  return errs::sprintf("%-30s %s  %s\n", name + (archived ? " (archived)" : ""), id,
                       idx == 0 ? std::string("-") : std::to_string(idx));
}

// Checks characters only, not length or hyphen placement: "a-" passes, while "%" and "_" fail.
bool isIdText(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex && ch != '-') return false;
  }
  return true;
}

// Case-sensitive: "TRUE", "yes" and an empty argument all read as false.
bool resolveStrictTrue(std::string_view arg) { return arg == "1" || arg == "true"; }

}  // namespace cmdrunner
