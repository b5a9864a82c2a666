#include "tarnsrv/pkg/vnpacket/vnpacket.h"

#include <climits>

#include "tarnsrv/pkg/utilfn/utilfn.h"

namespace vnpacket {

namespace {
// One word of a command line: '' for the empty text, else quoted only when it needs quotes.
std::string quoteWord(std::string_view s) {
  if (s.empty()) return "''";
  return utilfn::ShellQuote(s, false, INT_MAX);
}
}  // namespace

std::string FeCommandPacketType::GetRawStr() const {
  if (!RawStr.empty()) return RawStr;
  std::string out = "/" + MetaCmd;
  if (!MetaSubCmd.empty()) out += ":" + MetaSubCmd;
  std::string words;
  auto add = [&](const std::string& w) {
    if (!words.empty()) words += ' ';
    words += w;
  };
  for (const auto& [k, v] : Kwargs) add(quoteWord(k) + "=" + quoteWord(v));
  for (const auto& a : Args) add(quoteWord(a));
  if (!words.empty()) out += " " + words;
  return out;
}

void RegisterFePacketTypes() {
  packet::RegisterPacketType<FeCommandPacketType>();
  packet::RegisterPacketType<WatchScreenPacketType>();
  packet::RegisterPacketType<FeInputPacketType>();
  packet::RegisterPacketType<RemoteInputPacketType>();
}

}  // namespace vnpacket
