// Packets of command processing that lower layers receive as they were decoded.
#pragma once

#include <string>
#include <string_view>

#include "platform/fields/fields.h"
#include "tarnshell/pkg/packet/packet.h"

namespace vnpacket {

// The front end's keystrokes for a remote's connection console.
struct RemoteInputPacketType : packet::Packet<RemoteInputPacketType> {
  static constexpr std::string_view kTypeStr = "remoteinput";
  std::string Type{kTypeStr};
  std::string RemoteId;
  std::string InputData64;  // standard Base64 with padding

  static constexpr auto Fields() {
    using P = RemoteInputPacketType;
    using fields::Field;
    return std::make_tuple(Field("type", &P::Type), Field("remoteid", &P::RemoteId),
                           Field("inputdata64", &P::InputData64));
  }
};

}  // namespace vnpacket
