// Remote instances (what the store remembers of one remote inside a session or a screen) and the
// content-addressed store of shell states: full states and diffs, each stored once under its
// hash and never changed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnshell/pkg/packet/shellstate.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace sstore {

using RemoteInstancePtr = std::shared_ptr<RemoteInstance>;

// Stores the state under its freshly computed hash unless that hash is stored already.
errs::Error StoreStateBase(const ctx::Context& c, const packet::ShellState& state);
// Stores the diff unless its hash is stored already; its base and earlier diffs must be stored.
errs::Error StoreStateDiff(const ctx::Context& c, const packet::ShellStateDiff& diff);
// The state the pointer names: its base with each of its diffs applied in order.
errs::Result<std::shared_ptr<packet::ShellState>> GetFullState(const ctx::Context& c, const ShellStatePtr& ssPtr);

// The instance of the remote in the session (a "*" name) or in the screen, or none.
errs::Result<RemoteInstancePtr> GetRemoteInstance(const ctx::Context& c, std::string_view sessionId,
                                                  std::string_view screenId, const RemotePtrType& remotePtr);
// A copy of that instance's state pointer, or none.
errs::Result<std::shared_ptr<ShellStatePtr>> GetRemoteStatePtr(const ctx::Context& c, std::string_view sessionId,
                                                               std::string_view screenId,
                                                               const RemotePtrType& remotePtr);
// Records a full state or a diff (exactly one of them) for the remote in the session or screen,
// creating the instance on first use. The caller's state or diff gets its hash filled in. On
// failure the instance comes back as far as it was prepared, and nothing of it is stored.
std::pair<RemoteInstancePtr, errs::Error> UpdateRemoteState(const ctx::Context& c, std::string_view sessionId,
                                                            std::string_view screenId, const RemotePtrType& remotePtr,
                                                            const FeStateType& feState, packet::ShellState* stateBase,
                                                            packet::ShellStateDiff* stateDiff);
// The session's session-wide instances and the screen's own.
errs::Result<std::vector<RemoteInstancePtr>> GetRIsForScreen(const ctx::Context& c, std::string_view sessionId,
                                                             std::string_view screenId);
// Deletes the screen's own instances; their removal markers.
errs::Result<std::vector<RemoteInstancePtr>> ScreenReset(const ctx::Context& c, std::string_view screenId);
// Sets the screen's current remote (the remote itself is not looked up).
errs::Error UpdateCurRemote(const ctx::Context& c, std::string_view screenId, const RemotePtrType& remotePtr);
// Moves every screen whose current remote is remoteId (any instance, archived screens too) to
// the given remote, in one transaction; the ids of the screens moved.
errs::Result<std::vector<std::string>> MoveScreensOffRemote(const ctx::Context& c, std::string_view remoteId,
                                                            const RemotePtrType& to);

}  // namespace sstore
