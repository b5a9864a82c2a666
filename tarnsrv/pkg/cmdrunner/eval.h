// The "eval" command: a typed line turned into the packet of a meta command or of a shell
// command, which then runs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"

namespace cmdrunner {

CmdResult EvalCommand(const ctx::Context& c, const FeCommandPacketType& pk);

// ---- evaluation of a typed line ----

inline constexpr size_t MaxCommandLen = 4096;
inline constexpr int64_t MaxEvalDepth = 5;

// The packet of the meta command or shell command the "eval" packet's line stands for.
errs::Result<std::shared_ptr<FeCommandPacketType>> EvalMetaCommand(const ctx::Context& c,
                                                                   const FeCommandPacketType& evalPk);

// Writes the packet to standard output, secret values masked.
void DumpPacket(const FeCommandPacketType* pk);

// ---- the steps of evaluation (exposed for their tests) ----

// Where one argument word of a typed line stands in the line, and what it set.
struct ArgSpan {
  size_t Pos = 0;  // byte offsets in the typed line
  size_t End = 0;
  std::string Name;  // keyword name, or for a positional "name=value" word the text before "="
  bool IsKwarg = false;
};

// Leading space and bracket prefix: the keyword arguments and the command text. base is the
// offset of line within the typed line, for the spans of the bracket words.
errs::Error EvalBracketArgs(std::string_view line, std::map<std::string, std::string>& kwargs,
                            std::string_view* cmdText, std::vector<ArgSpan>* spans = nullptr, size_t base = 0);
errs::Error setBracketArgs(std::map<std::string, std::string>& kwargs, std::string_view argStr,
                           std::vector<ArgSpan>* spans = nullptr, size_t base = 0);

struct ParsedMetaCmd {
  std::string MetaCmd;
  std::string MetaSubCmd;
  std::string_view Rest;  // a view into the command text
};
ParsedMetaCmd parseMetaCmd(std::string_view cmdText);

// Every backslash dropped, the character after it kept.
std::string unescapeBackSlashes(std::string_view s);

// The argument mode of a command: "raw", "pos" or "".
std::string argMode(std::string_view metaCmd, std::string_view metaSubCmd);

// A typed value that must not be kept: the token of "client:set", the password of "remote:new"
// and "remote:set", and those names assigned by "set". name is the keyword (or the positional
// word's text before "=").
bool isSecretArg(std::string_view cmdStr, std::string_view name, bool isKwarg);
// What a secret value is replaced with where a typed line is kept: for passwords the value that
// the remote commands read as "keep the stored password", for the token the mask the client
// record wears on the wire.
std::string secretMask(std::string_view name);

// EvalMetaCommand that also reports where each argument word stood in the typed line.
errs::Result<std::shared_ptr<FeCommandPacketType>> evalMetaCommandSpans(const ctx::Context& c,
                                                                        const FeCommandPacketType& evalPk,
                                                                        std::vector<ArgSpan>* spans);
// The typed line with the secret values of the evaluated command masked.
std::string maskTypedLine(std::string_view line, const FeCommandPacketType& evaluated,
                          const std::vector<ArgSpan>& spans);

// Records the typed line of the "eval" packet in the command history.
errs::Error addToHistory(const ctx::Context& c, const FeCommandPacketType& evalPk, const historyContextType& hctx,
                         std::string_view cmdStr, bool isMetaCmd, bool hadError);

}  // namespace cmdrunner
