// The packets the desktop front end sends: a user command ("fecmd"), the screen a WebSocket
// client watches ("watchscreen"), input for a running command ("feinput") and input for a
// remote's connection console ("remoteinput"). They share the agent packets' type registry.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tarnshell/pkg/packet/packet.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace vnpacket {

using fields::Field;
using fields::kOpt;

// What the front end was showing when the command was given.
struct UIContextType : fields::Record<UIContextType> {
  std::string SessionId;
  std::string ScreenId;
  std::shared_ptr<sstore::RemotePtrType> Remote;
  std::shared_ptr<packet::WinSize> WinSize;
  std::string Build;

  static constexpr auto Fields() {
    using R = UIContextType;
    return std::make_tuple(Field("sessionid", &R::SessionId), Field("screenid", &R::ScreenId),
                           Field("remote", &R::Remote, kOpt), Field("winsize", &R::WinSize, kOpt),
                           Field("build", &R::Build, kOpt));
  }
};

// One user command: a meta command (with its subcommand) and its arguments.
struct FeCommandPacketType : packet::Packet<FeCommandPacketType> {
  static constexpr std::string_view kTypeStr = "fecmd";
  std::string Type{kTypeStr};
  std::string MetaCmd;
  std::string MetaSubCmd;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Kwargs;
  std::string RawStr;
  std::shared_ptr<UIContextType> UIContext;
  bool Interactive = false;

  // The command as text for display and storage: RawStr when set, else "/name[:sub]" followed by
  // the quoted keyword and positional arguments.
  std::string GetRawStr() const;

  static constexpr auto Fields() {
    using P = FeCommandPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("metacmd", &P::MetaCmd),
                           Field("metasubcmd", &P::MetaSubCmd, kOpt), Field("args", &P::Args, kOpt),
                           Field("kwargs", &P::Kwargs, kOpt), Field("rawstr", &P::RawStr, kOpt),
                           Field("uicontext", &P::UIContext, kOpt), Field("interactive", &P::Interactive));
  }
};

struct WatchScreenPacketType : packet::Packet<WatchScreenPacketType> {
  static constexpr std::string_view kTypeStr = "watchscreen";
  std::string Type{kTypeStr};
  std::string SessionId;
  std::string ScreenId;
  bool Connect = false;
  std::string AuthKey;

  static constexpr auto Fields() {
    using P = WatchScreenPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("sessionid", &P::SessionId), Field("screenid", &P::ScreenId),
                           Field("connect", &P::Connect), Field("authkey", &P::AuthKey));
  }
};

struct FeInputPacketType : packet::Packet<FeInputPacketType> {
  static constexpr std::string_view kTypeStr = "feinput";
  std::string Type{kTypeStr};
  base::CommandKey CK;
  sstore::RemotePtrType Remote;
  std::string InputData64;
  std::string SigName;
  std::shared_ptr<packet::WinSize> WinSize;

  static constexpr auto Fields() {
    using P = FeInputPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("ck", &P::CK), Field("remote", &P::Remote),
                           Field("inputdata64", &P::InputData64), Field("signame", &P::SigName, kOpt),
                           Field("winsize", &P::WinSize, kOpt));
  }
};

struct RemoteInputPacketType : packet::Packet<RemoteInputPacketType> {
  static constexpr std::string_view kTypeStr = "remoteinput";
  std::string Type{kTypeStr};
  std::string RemoteId;
  std::string InputData64;

  static constexpr auto Fields() {
    using P = RemoteInputPacketType;
    return std::make_tuple(Field("type", &P::Type), Field("remoteid", &P::RemoteId),
                           Field("inputdata64", &P::InputData64));
  }
};

// Adds the four front-end types to the packet-type registry (after the agent's own); called at
// start, before any packet is parsed. Calling it again changes nothing.
void RegisterFePacketTypes();

}  // namespace vnpacket
