// Sessions (workspaces, ordered groups of screens): reading them bare or in full, the full model
// a connecting client receives, creating one with its first screen, renaming, archiving,
// un-archiving and purging, keeping the client's active session open, and per-session figures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/sstore/fileops.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/sstore/updatebus.h"

namespace sstore {

using SessionPtr = std::shared_ptr<SessionType>;

// What GetSessionStats reports of one session.
struct SessionStatsType {
  std::string SessionId;
  int64_t NumScreens = 0;  // open screens
  int64_t NumArchivedScreens = 0;
  int64_t NumLines = 0;  // of all its screens
  int64_t NumCmds = 0;
  SessionDiskSizeType DiskStats;
  static constexpr auto Fields() {
    using R = SessionStatsType;
    return std::make_tuple(Field("sessionid", &R::SessionId).nocol(), Field("numscreens", &R::NumScreens).nocol(),
                           Field("numarchivedscreens", &R::NumArchivedScreens).nocol(),
                           Field("numlines", &R::NumLines).nocol(), Field("numcmds", &R::NumCmds).nocol(),
                           Field("diskstats", &R::DiskStats).nocol());
  }
};

// Every session as stored: open ones first, then by index, then by archive time.
errs::Result<std::vector<SessionPtr>> GetBareSessions(const ctx::Context& c);
// The open session with the lowest index; "" when none is open.
errs::Result<std::string> GetFirstSessionId(const ctx::Context& c);
// The session as stored, or none.
errs::Result<SessionPtr> GetBareSessionById(const ctx::Context& c, const std::string& sessionId);
// Every session (full, with its remote instances), every screen (full) and the client's active
// session id.
errs::Result<std::shared_ptr<ModelUpdate>> GetAllSessions(const ctx::Context& c);
// One session in full, or none.
errs::Result<SessionPtr> GetSessionById(const ctx::Context& c, const std::string& sessionId);
// The number of open sessions.
errs::Result<int64_t> GetSessionCount(const ctx::Context& c);
// A new session with a unique name ("workspace-N" for an empty one) and its first screen "s1";
// with activate it becomes the client's active session.
errs::Result<std::shared_ptr<ModelUpdate>> InsertSessionWithName(const ctx::Context& c, const std::string& name,
                                                                 bool activate);
// Renames; among open sessions a name may be taken once.
errs::Error SetSessionName(const ctx::Context& c, const std::string& sessionId, const std::string& name);
errs::Result<std::shared_ptr<ModelUpdate>> ArchiveSession(const ctx::Context& c, const std::string& sessionId);
errs::Result<std::shared_ptr<ModelUpdate>> UnArchiveSession(const ctx::Context& c, const std::string& sessionId,
                                                            bool activate);
// Deletes the session with all its screens (their rows, lines, commands, history and folders);
// the folders go only once the rows are gone for good. With keepOneOpen, purging the last open
// session makes a new active "default" one in the same transaction, so a client is never left
// without a session.
errs::Result<UpdatePtr> PurgeSession(const ctx::Context& c, const std::string& sessionId, bool keepOneOpen = false);
// Points the client's active session at the first open session when it names none; the new id,
// or "" when nothing changed.
errs::Result<std::string> fixActiveSessionId(const ctx::Context& c);
errs::Result<SessionStatsType> GetSessionStats(const ctx::Context& c, const std::string& sessionId);
// First start: an active session named "default" when no session is open.
errs::Error EnsureOneSession(const ctx::Context& c);

}  // namespace sstore
