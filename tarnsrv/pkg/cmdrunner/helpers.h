// What every command handler shares: the argument helpers, the validators of names, share names,
// renderers and colours, the list formatter of messages, the fixed tables, the patterns, and the
// values one evaluated line keeps in its request context.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/sstore/records.h"
#include "tarnsrv/pkg/sstore/updatebus.h"
#include "tarnsrv/pkg/vnpacket/vnpacket.h"

namespace cmdrunner {

using vnpacket::FeCommandPacketType;

// ---- limits and fixed tables ----

inline constexpr size_t MaxNameLen = 50;
inline constexpr size_t MaxShareNameLen = 150;
inline constexpr size_t MaxRendererLen = 50;

// Screen tab colours and remote colours, in the order messages list them.
const std::vector<std::string>& ColorNames();
const std::vector<std::string>& RemoteColorNames();

// A command word that runs as a meta command without the leading "/".
struct BareMetaCmdDecl {
  std::string CmdStr;
  std::string MetaCmd;
};
const std::vector<BareMetaCmdDecl>& BareMetaCmds();

// The short names of "set" variables and the scoped names they stand for.
const std::map<std::string, std::string>& SetVarNameMap();

// The name aliases of commands ("c" for "comment" ...); other names map to themselves.
std::string SubMetaCmd(std::string_view cmd);

// ---- patterns (RE2, compiled once) ----

const re2::RE2& ValidMetaCmdRe();
const re2::RE2& genericNameRe();
const re2::RE2& rendererRe();
const re2::RE2& positionRe();
const re2::RE2& partialUUIDRe();
const re2::RE2& histExpansionRe();
const re2::RE2& screenAnchorRe();
const re2::RE2& userHostRe();
const re2::RE2& remoteAliasRe();
const re2::RE2& cmdFilterLs();
const re2::RE2& cmdFilterCd();
const re2::RE2& sigNameRe();

// ---- request-context values of one evaluated line ----

// What the command of a typed line created, for the line's history item.
struct historyContextType {
  std::string LineId;
  int64_t LineNum = 0;
  std::shared_ptr<sstore::RemotePtrType> RemotePtr;
};

inline const ctx::Key<int64_t> depthContextKey{"depth"};
inline const ctx::Key<std::shared_ptr<historyContextType>> historyContextKey{"history"};

// The re-evaluation depth of the current line; 0 when the context carries none.
int64_t getEvalDepth(const ctx::Context& c);
// The history record of the current line, or none.
std::shared_ptr<historyContextType> getHistoryContext(const ctx::Context& c);

// ---- numbers from user text ----

// A decimal integer with an optional sign, the whole text. Never throws: text that is no number
// gives "invalid number %q", a number beyond 64 bits "number %q out of range".
errs::Result<int64_t> parseInt64(std::string_view s);
// The same, but a number beyond 64 bits saturates at the nearest bound; *ok is false for text
// that is no number at all (the result is then 0).
int64_t parseInt64Saturating(std::string_view s, bool* ok);
// a + b, held at the bounds of 64 bits instead of wrapping.
int64_t addSaturating(int64_t a, int64_t b);

// ---- argument helpers ----

// Empty gives def; "0" and "false" give false; any other text true.
bool resolveBool(std::string_view arg, bool def);
std::string firstArg(const FeCommandPacketType& pk);
std::string defaultStr(std::string_view arg, std::string_view def);
// "name" or "name:sub".
std::string GetCmdStr(const FeCommandPacketType& pk);
// Empty gives def; else a decimal integer above 0 ("must be greater than 0").
errs::Result<int64_t> resolvePosInt(std::string_view arg, int64_t def);
// Empty gives def; else a decimal integer of at least 0 ("cannot be negative").
errs::Result<int64_t> resolveNonNegInt(std::string_view arg, int64_t def);
// Empty gives ""; else "~" expanded, absolute, and readable.
errs::Result<std::string> resolveFile(std::string_view arg);
// The keyword argument, or "" when absent.
std::string kwarg(const FeCommandPacketType& pk, const std::string& key);

// ---- validators ----

errs::Error validateName(std::string_view name, std::string_view typeStr);
errs::Error validateShareName(std::string_view name);
errs::Error validateRenderer(std::string_view renderer);
errs::Error validateColor(std::string_view color, std::string_view typeStr);
errs::Error validateRemoteColor(std::string_view color, std::string_view typeStr);

// A letter, mark, number, punctuation or symbol character of Unicode, or the ASCII space.
bool isPrintableRune(int32_t rune);

// ---- message text ----

// "(none)", "a", "a or b", "a, b, or c" (with conjunction "or"); items in %q form with quote set.
std::string formatStrs(const std::vector<std::string>& strs, std::string_view conj, bool quote);
// The lines of a report: split at newlines, a final empty piece dropped.
std::vector<std::string> splitLinesForInfo(std::string_view str);

// ---- lines that handlers add ----

// Records the line (and the command's remote) a handler created, for the line's history item.
void updateHistoryContext(const ctx::Context& c, const sstore::LineType* line, const sstore::CmdType* cmd);
// Selects a line a handler added, with the focus on the input, and puts the changed screen into
// upd. A failure is only logged ("<cmdName> error updating screen selected line"): the line is in.
void selectAddedLine(const ctx::Context& c, const std::string& screenId, int64_t lineNum, std::string_view cmdName,
                     sstore::ModelUpdate& upd);

}  // namespace cmdrunner
