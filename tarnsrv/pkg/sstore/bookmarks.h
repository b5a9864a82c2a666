// Bookmarked commands and their order within each tag (the empty tag holds the overall order).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/sstore/editmap.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace sstore {

// Edit-map keys of EditBookmark.
inline constexpr const char* BookmarkField_Desc = "desc";
inline constexpr const char* BookmarkField_CmdStr = "cmdstr";

// The bookmarks carrying tag (all for ""), in the order the database yields them, each with its
// OrderIdx in that tag's order (0 when it has none).
errs::Result<std::vector<std::shared_ptr<BookmarkType>>> GetBookmarks(const ctx::Context& c, const std::string& tag);
// The bookmark, or none; OrderIdx as for GetBookmarks.
errs::Result<std::shared_ptr<BookmarkType>> GetBookmarkById(const ctx::Context& c, const std::string& bookmarkId,
                                                            const std::string& tag);
// An argument of 8 bytes is an id prefix (taken literally, ASCII case ignored); any other must
// equal an id. "" when nothing matches.
errs::Result<std::string> GetBookmarkIdByArg(const ctx::Context& c, const std::string& bookmarkArg);
errs::Result<std::vector<std::string>> GetBookmarkIdsByCmdStr(const ctx::Context& c, const std::string& cmdStr);
// Stores the bookmark last in the order of each of its tags and last overall.
errs::Error InsertBookmark(const ctx::Context& c, const BookmarkType* bm);
// Sets the description ("desc") and the command text ("cmdstr") when the map holds them.
errs::Error EditBookmark(const ctx::Context& c, const std::string& bookmarkId, const EditMap& editMap);
// Deletes the bookmark and numbers every tag's order 1, 2, 3 ... again.
errs::Error DeleteBookmark(const ctx::Context& c, const std::string& bookmarkId);

}  // namespace sstore
