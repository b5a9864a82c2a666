// Packet lines and packet JSON from arbitrary bytes. A packet that decodes is written again, and
// the written line must be a well-framed line of printable ASCII that decodes to a packet whose
// line is the same: after one pass, write and read are inverse.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "tarnshell/pkg/packet/packet.h"
#include "tarnshell/pkg/packet/parser.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz_packet: %s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

// The line without its framing newlines, checked as MarshalPacket promises it.
std::string_view checkedLine(const std::string& line) {
  if (line.size() < 4 || line.front() != '\n' || line.back() != '\n') fail("bad framing", line);
  std::string_view body(line.data() + 1, line.size() - 2);
  for (char c : body) {
    if (c < 0x20 || c > 0x7E) fail("byte outside printable ASCII", line);
  }
  size_t js = 0;
  if (!packet::IsPacketLine(body, &js)) fail("written line is no packet line", line);
  return body.substr(js);
}

void roundTrip(std::string_view jsonText) {
  auto p = packet::ParseJsonPacket(jsonText);
  if (!p.ok()) return;
  auto line = packet::MarshalPacket(*p);
  if (!line.ok()) return;  // a value the wire cannot carry (NaN never parses, so rare)
  std::string_view json1 = checkedLine(*line);
  auto p2 = packet::ParseJsonPacket(json1);
  if (!p2.ok()) fail("written packet does not read back", *line);
  if ((*p2)->GetType() != (*p)->GetType()) fail("type changed", *line);
  auto line2 = packet::MarshalPacket(*p2);
  if (!line2.ok()) fail("read-back packet does not write", *line);
  if (*line2 != *line) fail("second write differs", *line + "\n---\n" + *line2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // As a packet line (the reader hands lines without their newline).
  std::string_view line = in;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  size_t js = 0;
  if (packet::IsPacketLine(line, &js)) {
    roundTrip(line.substr(js));
  } else {
    // As bare packet JSON.
    roundTrip(in);
  }
  return 0;
}
