// The one client record (identity, key pair, active session, window geometry, settings), the
// daily activity counters, and the schema version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace sstore {

// The server's version text, recorded with each day's activity.
inline constexpr const char* TarnVersion = "v0.5.1";

// The client record, created with a fresh P-384 key pair on first use, read and checked on every
// call: exactly one row, a user id, both keys present and parseable, the public key an EC key.
// UserPrivateKey and UserPublicKey are filled; DBVersion is the schema version.
errs::Result<std::shared_ptr<ClientData>> EnsureClientData(const ctx::Context& c);

// Settings writers: one statement on the client row each, the value stored as JSON text.
errs::Error SetClientOpts(const ctx::Context& c, const ClientOptsType& opts);
errs::Error SetWinSize(const ctx::Context& c, const ClientWinSizeType& winSize);
errs::Error UpdateClientFeOpts(const ctx::Context& c, const FeOptsType& feOpts);
// The token is stored only in its protected form.
errs::Error UpdateClientOpenAIOpts(const ctx::Context& c, const OpenAIOptsType& aiOpts);
// One member of an options record of the client, named by its JSON key, set in place by one
// statement to its value in the given record: the other members stay as stored, so commands that
// change different members at the same time keep each other's changes. A column that holds no
// record yet gets one. A member the record form leaves out (empty) is removed. Keys: "notelemetry"
// and "acceptedtos"; "termfontsize"; "model", "apitoken" (stored only in its protected form),
// "maxtokens" and "maxchoices".
errs::Error UpdateClientOptsKey(const ctx::Context& c, const ClientOptsType& opts, std::string_view key);
errs::Error UpdateClientFeOptsKey(const ctx::Context& c, const FeOptsType& feOpts, std::string_view key);
errs::Error UpdateClientOpenAIOptsKey(const ctx::Context& c, const OpenAIOptsType& aiOpts, std::string_view key);
// Fails with "cannot switch to session, not found" for an id no session has (archived ones count).
errs::Error SetActiveSessionId(const ctx::Context& c, const std::string& sessionId);

// The schema version from schema_migrations; 0 before the first migration.
errs::Result<int64_t> GetDBVersion(const ctx::Context& c);

// ---- daily activity ----

// Increments for today's activity row. NumConns replaces the stored count when above 0.
struct ActivityUpdate {
  int64_t FgMinutes = 0;
  int64_t ActiveMinutes = 0;
  int64_t OpenMinutes = 0;
  int64_t NumCommands = 0;
  int64_t ClickShared = 0;
  int64_t HistoryView = 0;
  int64_t BookmarksView = 0;
  int64_t NumConns = 0;
};

// Today in the local time zone, "YYYY-MM-DD".
std::string GetCurDayStr();
// Adds the increments to the row of today (made on the day's first count, with the time zone,
// version, architecture, build stamp and system release of that moment).
errs::Error UpdateCurrentActivity(const ctx::Context& c, const ActivityUpdate& update);
// The rows not yet uploaded, newest day first, at most 30.
errs::Result<std::vector<ActivityType>> GetNonUploadedActivity(const ctx::Context& c);
// Marks the given days uploaded, except today's, whose counts keep growing.
errs::Error MarkActivityAsUploaded(const ctx::Context& c, const std::vector<ActivityType>& activity);

}  // namespace sstore
