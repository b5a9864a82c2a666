// Screens (the tabs of a session): reading, creating with a unique default name, switching,
// archiving, re-opening, purging, the keyed edit of a screen's settings and the focus resets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/sstore/editmap.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/sstore/updatebus.h"

namespace sstore {

using ScreenPtr = std::shared_ptr<ScreenType>;

// Keys of UpdateScreen's edit map.
inline constexpr const char* ScreenField_AnchorLine = "anchorline";
inline constexpr const char* ScreenField_AnchorOffset = "anchoroffset";
inline constexpr const char* ScreenField_SelectedLine = "selectedline";
inline constexpr const char* ScreenField_Focus = "focustype";
inline constexpr const char* ScreenField_TabColor = "tabcolor";
inline constexpr const char* ScreenField_TabIcon = "tabicon";
inline constexpr const char* ScreenField_PTerm = "pterm";
inline constexpr const char* ScreenField_Name = "name";
inline constexpr const char* ScreenField_ShareName = "sharename";

// The create options of a screen. The copy flags only oblige the caller to name an existing base
// screen; nothing is copied from it.
struct ScreenCreateOpts {
  std::string BaseScreenId;
  bool CopyRemote = false;
  bool CopyCwd = false;
  bool CopyEnv = false;

  bool HasCopy() const { return CopyRemote || CopyCwd || CopyEnv; }
};

// A name none of strs has: name itself when free, else name-2, name-3, ...; for an empty name
// the pattern with its "%d" replaced by start, start+1, ... Every other character of name and
// pattern passes through unchanged.
std::string fmtUniqueName(std::string_view name, std::string_view fmtStr, int64_t startIdx,
                          const std::vector<std::string>& strs);

// The session's screens, open ones first by index, then archived ones.
errs::Result<std::vector<ScreenPtr>> GetSessionScreens(const ctx::Context& c, std::string_view sessionId);
// The screen, or none.
errs::Result<ScreenPtr> GetScreenById(const ctx::Context& c, std::string_view screenId);
// Creates a screen in an open session ("s%d" when no name is given), optionally made the
// session's active screen.
errs::Result<std::shared_ptr<ModelUpdate>> InsertScreen(const ctx::Context& c, std::string_view sessionId,
                                                        std::string_view origScreenName, const ScreenCreateOpts& opts,
                                                        bool activate);
errs::Result<std::shared_ptr<ModelUpdate>> SwitchScreenById(const ctx::Context& c, std::string_view sessionId,
                                                            std::string_view screenId);
errs::Result<UpdatePtr> ArchiveScreen(const ctx::Context& c, std::string_view sessionId, std::string_view screenId);
errs::Error UnArchiveScreen(const ctx::Context& c, std::string_view sessionId, std::string_view screenId);
// Deletes the screen with its lines, commands and history, then its folder. With sessionDel set
// (inside the session's purge) no guard applies and nothing is returned.
errs::Result<UpdatePtr> PurgeScreen(const ctx::Context& c, std::string_view screenId, bool sessionDel);
// Applies the known keys of the edit map; the screen as stored afterwards.
errs::Result<ScreenPtr> UpdateScreen(const ctx::Context& c, std::string_view screenId, const EditMap& editMap);
// Gives the focus back to the input field when the line's command held it; the changed screen,
// or none.
errs::Result<ScreenPtr> UpdateScreenFocusForDoneCmd(const ctx::Context& c, std::string_view screenId,
                                                    std::string_view lineId);
// Every screen's focus back to the input field (at start-up).
errs::Error ReInitFocus(const ctx::Context& c);

}  // namespace sstore
