// What the screen, session, line, history and bookmark commands share: the answers they give
// (messages, info panels, listing rows) and the checks of ids and irreversible switches.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

namespace cmdrunner {

// A time in milliseconds as local "YYYY-MM-DD HH:MM:SS".
std::string formatLocalTs(int64_t ms);
// The update as a model update (a new empty one when it is none or of another kind).
std::shared_ptr<sstore::ModelUpdate> toModelUpdate(const sstore::UpdatePtr& u);
std::shared_ptr<sstore::InfoMsgType> infoMsg(std::string msg, int64_t timeoutMs);
// An info panel with a title and the text split into lines.
std::shared_ptr<sstore::InfoMsgType> infoReport(std::string title, std::string_view text);
// A command's answer that shows that panel.
CmdResult infoReportAnswer(std::string title, std::string_view text);
// One row of the session and screen listings: the name (marked when archived), the id, and the
// index ("-" for none).
std::string listingRow(const std::string& name, bool archived, std::string_view id, int64_t idx);
// An id prefix or id as users type it: only hexadecimal digits and hyphens, so that it can never
// act as a pattern.
bool isIdText(std::string_view s);
// The strict reading of a boolean that triggers something irreversible: only "1" and "true".
bool resolveStrictTrue(std::string_view arg);

}  // namespace cmdrunner
