// The web-share update queue: store operations that change a web-shared screen, one of its lines
// or their commands queue an entry (table screenupdate) inside their own transaction and wake
// the cloud client's writer, which sends the entries and removes them. For command output the
// writer keeps how far each shared line has been uploaded (table webptypos).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/txgate/txgate.h"

namespace sstore {

// The kinds of queued changes.
inline constexpr const char* UpdateType_ScreenSelectedLine = "screen:selectedline";
inline constexpr const char* UpdateType_ScreenShareName = "screen:sharename";
inline constexpr const char* UpdateType_ScreenDel = "screen:del";
inline constexpr const char* UpdateType_LineNew = "line:new";
inline constexpr const char* UpdateType_LineDel = "line:del";
inline constexpr const char* UpdateType_LineContentHeight = "line:contentheight";
inline constexpr const char* UpdateType_LineRenderer = "line:renderer";
inline constexpr const char* UpdateType_LineState = "line:state";
inline constexpr const char* UpdateType_CmdExitCode = "cmd:exitcode";
inline constexpr const char* UpdateType_CmdDurationMs = "cmd:durationms";
inline constexpr const char* UpdateType_CmdStatus = "cmd:status";
inline constexpr const char* UpdateType_CmdRtnState = "cmd:rtnstate";
inline constexpr const char* UpdateType_CmdTermOpts = "cmd:termopts";
inline constexpr const char* UpdateType_PtyPos = "pty:pos";

// True when the screen's share mode is "web" (read inside the caller's transaction). Changes are
// queued only for such screens.
bool IsWebShare(txgate::TxGate* tx, std::string_view screenId);

// Queue inserts, inside the caller's transaction. An empty id sets the transaction's error
// ("invalid screen-update, screenid is empty" / "... lineid is empty") and queues nothing.
void insertScreenUpdate(txgate::TxGate* tx, std::string_view screenId, std::string_view updateType);
// "line:new" and "line:del" first drop everything queued for the line; "line:new" also queues
// "pty:pos".
void insertScreenLineUpdate(txgate::TxGate* tx, std::string_view screenId, std::string_view lineId,
                            std::string_view updateType);
// Drops everything queued and every upload position of the screen, then queues "screen:del".
void insertScreenDelUpdate(txgate::TxGate* tx, std::string_view screenId);

// Queues "pty:pos" for the line when its screen is web-shared (a transaction of its own).
errs::Error MaybeInsertPtyPosUpdate(const ctx::Context& c, std::string_view screenId, std::string_view lineId);

// The oldest entries, at most maxNum, in queue order.
errs::Result<std::vector<std::shared_ptr<ScreenUpdateType>>> GetScreenUpdates(const ctx::Context& c, int64_t maxNum);
// A negative id does nothing.
errs::Error RemoveScreenUpdate(const ctx::Context& c, int64_t updateId);
errs::Error RemoveScreenUpdates(const ctx::Context& c, const std::vector<int64_t>& updateIds);
errs::Result<int64_t> CountScreenUpdates(const ctx::Context& c);

// The line's upload position; 0 when none is recorded.
errs::Result<int64_t> GetWebPtyPos(const ctx::Context& c, std::string_view screenId, std::string_view lineId);
errs::Error SetWebPtyPos(const ctx::Context& c, std::string_view screenId, std::string_view lineId, int64_t ptyPos);
errs::Error DeleteWebPtyPos(const ctx::Context& c, std::string_view screenId, std::string_view lineId);

// Wakes the writer if it waits; never blocks the caller (an inserting transaction must not wait
// for the writer, which holds the wake-up lock while it counts in a transaction of its own).
void NotifyUpdateWriter();
// Returns once the queue holds at least one entry, waiting for wake-ups as long as it takes; a
// failed count is logged and counts as empty. Ends early with c's error when c ends.
errs::Error UpdateWriterCheckMoreData(const ctx::Context& c = ctx::Context());
// Stops the task that delivers wake-ups and waits for it (at shutdown; later notifies start it
// again).
void StopUpdateWriterNotifier();

}  // namespace sstore
