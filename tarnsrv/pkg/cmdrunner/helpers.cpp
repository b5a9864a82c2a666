/*
 * Turns the text of command arguments into checked values and builds the message text that goes
 * with them. The resolvers and validators return an errs value for text they refuse. The integer
 * resolvers go through parseInt64, which shares the digit scanner scanInt with the saturating
 * variant, so both accept the same syntax and differ only beyond 64 bits. The colour validators
 * search the fixed tables and list them through formatStrs. Two functions at the end change state:
 * one updates a screen in the store, the other writes to the history record that the request
 * context shares.
 */
#include "tarnsrv/pkg/cmdrunner/helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/log/log.h"
#include "platform/utf8/utf8.h"
#include "tarnshell/pkg/base/base.h"
#include "tarnsrv/pkg/sstore/screens.h"

namespace cmdrunner {

// The static table is built on the first call and lives until the program ends, so callers may
// keep the reference. validateColor lists the names in this order, so reordering them changes a
// user message.
const std::vector<std::string>& ColorNames() {
  static const std::vector<std::string> v{"yellow", "blue",   "pink",  "mint", "cyan",
                                          "violet", "orange", "green", "red",  "white"};
  return v;
}

// Not interchangeable with ColorNames: "magenta" is valid only here, while "pink", "mint" and
// "violet" are valid only there.
const std::vector<std::string>& RemoteColorNames() {
  static const std::vector<std::string> v{"red", "green", "yellow", "blue", "magenta", "cyan", "white", "orange"};
  return v;
}

// Several words may lead to one command: "cr" and "connect" both give "cr", and "mdview" gives
// "markdownview".
const std::vector<BareMetaCmdDecl>& BareMetaCmds() {
  static const std::vector<BareMetaCmdDecl> v{
      {"cr", "cr"},
      {"connect", "cr"},
      {"clear", "clear"},
      {"reset", "reset"},
      {"codeedit", "codeedit"},
      {"codeview", "codeview"},
      {"imageview", "imageview"},
      {"markdownview", "markdownview"},
      {"mdview", "markdownview"},
      {"csvview", "csvview"},
  };
  return v;
}

const std::map<std::string, std::string>& SetVarNameMap() {
  static const std::map<std::string, std::string> m{
      {"tabcolor", "screen.tabcolor"}, {"tabicon", "screen.tabicon"}, {"pterm", "screen.pterm"},
      {"anchor", "screen.anchor"},     {"focus", "screen.focus"},     {"line", "screen.line"},
  };
  return m;
}

// The result is not looked up again, so an alias has to name its final command directly.
std::string SubMetaCmd(std::string_view cmd) {
  if (cmd == "c") return "comment";
  if (cmd == "e") return "eval";
  if (cmd == "r") return "run";
  if (cmd == "s") return "screen";
  if (cmd == "export") return "setenv";
  if (cmd == "connection") return "remote";
  return std::string(cmd);
}

// ---- patterns ----

#define TARN_PATTERN(fn, pat)      \
  const re2::RE2& fn() {           \
    static const re2::RE2 re(pat); \
    return re;                     \
  }

// Group 1 is the command and group 2 the optional part after the colon: "/screen:set" gives
// "screen" and "set". RE2's $ matches only at the end of the text here, so a trailing newline
// fails. The two cmdFilter patterns below are anchored only at the start and need PartialMatch;
// FullMatch would refuse "ls -l".
TARN_PATTERN(ValidMetaCmdRe, R"(^/([a-z_][a-z0-9_-]*)(?::([a-z][a-z0-9_-]*))?$)")
TARN_PATTERN(genericNameRe, R"(^[a-zA-Z][a-zA-Z0-9 "'_.()<>,/\[\]{}=+$@!*-]*$)")
TARN_PATTERN(rendererRe, R"(^[a-zA-Z][a-zA-Z0-9_.:-]*$)")
TARN_PATTERN(positionRe, R"(^((S?\+|E?-)?[0-9]+|(\+|-|S|E))$)")
TARN_PATTERN(partialUUIDRe, R"(^[0-9a-f]{8}$)")
TARN_PATTERN(histExpansionRe, R"(^!(\d+)$)")
TARN_PATTERN(screenAnchorRe, R"(^(\d+)(?::(-?\d+))?$)")
TARN_PATTERN(userHostRe, R"(^(sudo@)?([a-z][a-z0-9._-]*)@([a-z0-9][a-z0-9.-]*)(?::([0-9]+))?$)")
TARN_PATTERN(remoteAliasRe, R"(^[a-zA-Z][a-zA-Z0-9_-]*$)")
TARN_PATTERN(cmdFilterLs, R"(^ls(\s|$))")
TARN_PATTERN(cmdFilterCd, R"(^cd(\s|$))")
TARN_PATTERN(sigNameRe, R"(^((SIG[A-Z0-9]+)|(\d+))$)")

#undef TARN_PATTERN

// ---- request context ----

int64_t getEvalDepth(const ctx::Context& c) {
  const int64_t* d = c.value(depthContextKey);
  return d ? *d : 0;
}

// Hands out another owner of the same record, so a change made through the result is seen by every
// holder of it.
std::shared_ptr<historyContextType> getHistoryContext(const ctx::Context& c) {
  const auto* h = c.value(historyContextKey);
  return h ? *h : nullptr;
}

// ---- numbers ----

namespace {
// Digits only (at least one) after an optional sign; the magnitude saturates at its bound.
bool scanInt(std::string_view s, int64_t* out, bool* overflow) {
  *overflow = false;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  // Empty text and a lone sign have no digit left at this point and count as no number.
  if (i == s.size()) return false;
  // Accumulate negatively: the negative range is the larger one.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); i++) {
    char ch = s[i];
    if (ch < '0' || ch > '9') return false;
    int d = ch - '0';
    // After an overflow the loop still checks the remaining characters, so "99999999999999999999x"
    // is reported as invalid, not as out of range.
    if (!*overflow) {
      // Tests whether v * 10 - d would pass kMin, without computing it. With v at
      // -922337203685477580, the digit 8 gives the bound -922337203685477580 and is taken,
      // reaching kMin exactly; the digit 9 gives -922337203685477579 and overflows.
      if (v < (kMin + d) / 10) {
        *overflow = true;
      } else {
        v = v * 10 - d;
      }
    }
  }
  if (*overflow) {
    *out = neg ? kMin : std::numeric_limits<int64_t>::max();
    return true;
  }
  if (!neg) {
    // kMin has no positive counterpart in int64_t, so "9223372036854775808" without a minus must
    // be caught before the negation below.
    if (v == kMin) {
      *overflow = true;
      *out = std::numeric_limits<int64_t>::max();
      return true;
    }
    v = -v;
  }
  *out = v;
  return true;
}
}  // namespace

errs::Result<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  bool overflow = false;
  if (!scanInt(s, &v, &overflow)) return errs::errorf("invalid number %q", s);
  if (overflow) return errs::errorf("number %q out of range", s);
  return v;
}

// An overflow still counts as success: scanInt has already stored the nearest bound in v.
int64_t parseInt64Saturating(std::string_view s, bool* ok) {
  int64_t v = 0;
  bool overflow = false;
  *ok = scanInt(s, &v, &overflow);
  return *ok ? v : 0;
}

int64_t addSaturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Only operands of the same sign can overflow, so the sign of b alone tells which bound was
    // passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// ---- argument helpers ----

bool resolveBool(std::string_view arg, bool def) {
  if (arg.empty()) return def;
  if (arg == "0" || arg == "false") return false;
  return true;
}

// A missing argument and an empty one look the same to the caller.
std::string firstArg(const FeCommandPacketType& pk) { return pk.Args.empty() ? std::string() : pk.Args[0]; }

std::string defaultStr(std::string_view arg, std::string_view def) { return std::string(arg.empty() ? def : arg); }

std::string GetCmdStr(const FeCommandPacketType& pk) {
  if (pk.MetaSubCmd.empty()) return pk.MetaCmd;
  return pk.MetaCmd + ":" + pk.MetaSubCmd;
}

// The default is returned unchecked, so a caller may pass 0 or a negative number to mark an absent
// argument.
errs::Result<int64_t> resolvePosInt(std::string_view arg, int64_t def) {
  if (arg.empty()) return def;
  auto v = parseInt64(arg);
  if (!v.ok()) return v.error();
  if (*v <= 0) return errs::New("must be greater than 0");
  return *v;
}

errs::Result<int64_t> resolveNonNegInt(std::string_view arg, int64_t def) {
  if (arg.empty()) return def;
  auto v = parseInt64(arg);
  if (!v.ok()) return v.error();
  if (*v < 0) return errs::New("cannot be negative");
  return *v;
}

errs::Result<std::string> resolveFile(std::string_view arg) {
  if (arg.empty()) return std::string();
  // Expansion comes before the check for an absolute path, so "~/f.txt" can pass. "~user/x" is
  // refused by that check.
  std::string path = base::ExpandHomeDir(arg);
  if (path.empty() || path[0] != '/') return errs::New("must be absolute, cannot be a relative path");
  // Non-blocking, so that naming a FIFO cannot hang the request.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The descriptor only proves that the path opens for reading now. It is closed at once and the
  // path returned, so a later open can still fail.
  if (fd < 0) return errs::errorf("cannot open file: %v", errs::PathError("open", path, errno));
  ::close(fd);
  return path;
}

std::string kwarg(const FeCommandPacketType& pk, const std::string& key) {
  auto it = pk.Kwargs.find(key);
  return it == pk.Kwargs.end() ? std::string() : it->second;
}

// ---- validators ----

errs::Error validateName(std::string_view name, std::string_view typeStr) {
  // The length is in bytes, which equals characters for names the ASCII-only pattern accepts. The
  // pattern needs a leading letter, so an empty name is refused.
  if (name.size() > MaxNameLen) return errs::errorf("%s name too long, max length is %d", typeStr, MaxNameLen);
  if (!re2::RE2::FullMatch(name, genericNameRe())) return errs::errorf("invalid %s name", typeStr);
  return {};
}

bool isPrintableRune(int32_t rune) {
  if (rune == ' ') return true;
  // Surrogates and values outside Unicode have no valid UTF-8 form, so they are refused before
  // encode_rune.
  if (rune < 0 || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return false;
  // The separator classes are left out, which is why the ASCII space is accepted separately above
  // and a no-break space is not.
  static const re2::RE2 printRe(R"([\pL\pM\pN\pP\pS])");
  return re2::RE2::FullMatch(utf8::encode_rune(rune), printRe);
}

errs::Error validateShareName(std::string_view name) {
  // This limit counts bytes too: 50 characters of three bytes each fill it.
  if (name.size() > MaxShareNameLen) return errs::errorf("share name too long, max length is %d", MaxShareNameLen);
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    int32_t r = utf8::decode_rune(name, i, &len);
    // A byte that starts no character reads as the replacement character, which is printable.
    if (r >= 0 && !isPrintableRune(r)) {
      return errs::errorf("invalid character %q in share name", name.substr(i, len));
    }
    // Steps over the whole character just decoded, so the next read starts on a boundary.
    i += len;
  }
  return {};
}

errs::Error validateRenderer(std::string_view renderer) {
  if (renderer.empty()) return {};
  if (renderer.size() > MaxRendererLen) return errs::errorf("renderer name too long, max length is %d", MaxRendererLen);
  if (!re2::RE2::FullMatch(renderer, rendererRe())) return errs::New("invalid renderer format");
  return {};
}

namespace {
errs::Error validateInList(std::string_view color, std::string_view typeStr, const std::vector<std::string>& list) {
  for (const auto& c : list) {
    if (c == color) return {};
  }
  return errs::errorf("invalid %s, valid colors are: %s", typeStr, formatStrs(list, "or", false));
}
}  // namespace

errs::Error validateColor(std::string_view color, std::string_view typeStr) {
  return validateInList(color, typeStr, ColorNames());
}

errs::Error validateRemoteColor(std::string_view color, std::string_view typeStr) {
  return validateInList(color, typeStr, RemoteColorNames());
}

// ---- message text ----

std::string formatStrs(const std::vector<std::string>& strs, std::string_view conj, bool quote) {
  std::vector<std::string> items;
  items.reserve(strs.size());
  for (const auto& s : strs) items.push_back(quote ? errs::quote(s) : s);
  if (items.empty()) return "(none)";
  if (items.size() == 1) return items[0];
  if (items.size() == 2) return items[0] + " " + std::string(conj) + " " + items[1];
  std::string out;
  // Each item but the last brings its own comma, which puts one before the conjunction as well:
  // "a, b, or c".
  for (size_t i = 0; i + 1 < items.size(); i++) out += items[i] + ", ";
  out += std::string(conj) + " " + items.back();
  return out;
}

std::vector<std::string> splitLinesForInfo(std::string_view str) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = str.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(str.substr(start));
      break;
    }
    out.emplace_back(str.substr(start, nl - start));
    start = nl + 1;
  }
  // Only one empty piece goes: "a\nb\n\n" splits into "a", "b", "" and "", and keeps the first
  // empty one. Empty text yields no lines.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

void selectAddedLine(const ctx::Context& c, const std::string& screenId, int64_t lineNum, std::string_view cmdName,
                     sstore::ModelUpdate& upd) {
  sstore::EditMap edit;
  edit[sstore::ScreenField_SelectedLine] = sqldb::Value(lineNum);
  edit[sstore::ScreenField_Focus] = sqldb::Value(std::string(sstore::ScreenFocusInput));
  auto screen = sstore::UpdateScreen(c, screenId, edit);
  if (!screen.ok()) {
    tlog::Printf("%s error updating screen selected line: %v\n", cmdName, screen.error());
  } else if (*screen) {
    // Reached only when the store returned a screen; an empty pointer without an error leaves upd
    // unchanged.
    upd.Screens.push_back(*screen);
  }
}

void updateHistoryContext(const ctx::Context& c, const sstore::LineType* line, const sstore::CmdType* cmd) {
  auto hctx = getHistoryContext(c);
  if (!hctx) return;
  if (line) {
    hctx->LineId = line->LineId;
    hctx->LineNum = line->LineNum;
  }
  // A null line or cmd leaves its own fields as they were, so the two can be recorded in separate
  // calls. The remote is copied, so the record does not depend on the lifetime of cmd.
  if (cmd) hctx->RemotePtr = std::make_shared<sstore::RemotePtrType>(cmd->Remote);
}

}  // namespace cmdrunner
