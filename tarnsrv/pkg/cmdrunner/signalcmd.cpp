// The "signal" command: a signal for the running command of a line.

#include "tarnsrv/pkg/cmdrunner/signalcmd.h"

#include <charconv>

#include "tarnshell/pkg/base/base.h"
#include "tarnsrv/pkg/cmdrunner/resolve.h"
#include "tarnsrv/pkg/remote/remote.h"
#include "tarnsrv/pkg/sstore/lines.h"

namespace cmdrunner {

namespace {

// Turns a line reference and a signal name into one special input packet for the remote that runs
// the line's command. Every check returns early with its own error, and the packet is built only
// once the line, its running status, the signal text and the connection have all passed. A
// successful answer says the packet was sent, not that the command has reacted to it.
bool allDigits(std::string_view s) {
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace

errs::Result<std::string> normalizeSignal(std::string_view sigArg) {
  // allDigits is true for empty text, so that case is kept out here and goes on as a name, where
  // the pattern judges a bare "SIG".
  if (!sigArg.empty() && allDigits(sigArg)) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(sigArg.data(), sigArg.data() + sigArg.size(), n);
    // Digits beyond 64 bits are out of bounds as well.
    if (ec != std::errc() || ptr != sigArg.data() + sigArg.size() || n < 1 || n > MaxSignalNum) {
      return errs::errorf("signal number is out of bounds: %q", sigArg);
    }
    // The text goes back as typed, so "007" passes the range check as 7 but stays "007".
    return std::string(sigArg);
  }
  std::string sig(sigArg);
  for (auto& ch : sig) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  // Upper-casing comes first so that "sigint" is seen to have its prefix; "int" and "sigint" both
  // end as "SIGINT".
  if (!sig.starts_with("SIG")) sig = "SIG" + sig;
  // The limit counts the prefix, which leaves nine characters after "SIG".
  if (sig.size() > MaxSignalLen) return errs::errorf("invalid signal (too long): %q", sig);
  if (!re2::RE2::FullMatch(sig, sigNameRe())) return errs::errorf("invalid signal name/number: %q", sig);
  return sig;
}

CmdResult SignalCommand(const ctx::Context& c, const FeCommandPacketType& pk) {
  auto ids = resolveUiIds(c, pk, R_Session | R_Screen);
  if (!ids.ok()) return {nullptr, ids.error()};
  if (pk.Args.empty()) return {nullptr, errs::New("/signal requires a first argument (line number or id)")};
  if (pk.Args.size() == 1) return {nullptr, errs::New("/signal requires a second argument (signal name)")};
  const std::string& lineArg = pk.Args[0];
  auto lineId = sstore::FindLineIdByArg(c, ids->ScreenId, lineArg);
  if (!lineId.ok()) return {nullptr, errs::errorf("error looking up lineid: %v", lineId.error())};
  auto [line, cmd, err] = sstore::GetLineCmdByLineId(c, ids->ScreenId, *lineId);
  if (err) return {nullptr, errs::errorf("error getting line: %v", err)};
  if (!line) return {nullptr, errs::errorf("line %q not found", lineArg)};
  if (!cmd) return {nullptr, errs::errorf("line %q does not have a command", lineArg)};
  // This is the stored status, so the command may still end between this check and the send.
  if (cmd->Status != sstore::CmdStatusRunning) {
    return {nullptr, errs::errorf("line %q command is not running, cannot send signal", lineArg)};
  }
  auto sig = normalizeSignal(pk.Args[1]);
  if (!sig.ok()) return {nullptr, sig.error()};
  auto proc = remote::GetRemoteById(cmd->Remote.RemoteId);
  if (!proc) return {nullptr, errs::New("cannot send signal, no remote found for command")};
  if (!proc->IsConnected()) return {nullptr, errs::New("cannot send signal, remote is not connected")};
  auto spk = packet::MakeSpecialInputPacket();
  spk->CK = base::MakeCommandKey(cmd->ScreenId, cmd->LineId);
  spk->SigName = *sig;
  if (auto e = proc->SendSpecialInput(spk)) return {nullptr, errs::errorf("cannot send signal: %v", e)};
  auto upd = std::make_shared<sstore::ModelUpdate>();
  upd->Info = std::make_shared<sstore::InfoMsgType>();
  upd->Info->InfoMsg = errs::sprintf("sent line %s signal %s", lineArg, *sig);
  return {upd, {}};
}

}  // namespace cmdrunner
