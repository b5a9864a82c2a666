// json::Parse over arbitrary bytes. What parses is written in both modes; each text parses again
// to the same value, writing that value gives the same text, and the packet form is printable
// ASCII. Numbers keep their value (and -0 its sign) through the trip.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/json/json.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz_json: %s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

bool write(const boost::json::value& v, json::Mode mode, std::string& out) {
  json::Writer w(mode);
  w.value(v);
  if (w.error()) return false;  // a number beyond a double's range reads as an infinity
  if (!w.complete()) fail("incomplete text without error", w.str());
  out = w.take();
  return true;
}

// Equal values, numbers compared by what they are: 1.0 is written as 1 and reads back as an
// integer, which is the same number; -0 and 0 differ.
bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) {
      double x = a.to_number<double>(), y = b.to_number<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); i++) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    auto it = y.begin();
    for (const auto& kv : x) {
      if (kv.key() != it->key() || !same(kv.value(), it->value())) return false;
      ++it;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v0 = json::Parse(in);
  if (!v0.ok()) return 0;
  std::string t1;
  if (!write(*v0, json::Mode::Wire, t1)) return 0;
  auto v1 = json::Parse(t1);
  if (!v1.ok()) fail("written text does not parse", t1);
  // Invalid UTF-8 in the input is written as the escape \ufffd and reads back as that character,
  // which is written as itself from then on: only then may the first pass change the text.
  bool mended = t1.find("\\ufffd") != std::string::npos;
  if (!mended && !same(*v1, *v0)) fail("value changed in a round trip", t1);
  std::string t2;
  if (!write(*v1, json::Mode::Wire, t2)) fail("read-back value does not write", t1);
  if (!mended && t2 != t1) fail("wire text not stable", t1 + "\n" + t2);
  auto v2 = json::Parse(t2);
  if (!v2.ok() || !same(*v2, *v1)) fail("second pass changed the value", t2);
  std::string t3;
  if (!write(*v2, json::Mode::Wire, t3) || t3 != t2) fail("wire text not stable", t2 + "\n" + t3);

  std::string pkt;
  if (!write(*v1, json::Mode::Packet, pkt)) fail("packet mode fails where wire mode does not", t1);
  for (char c : pkt) {
    if (c < 0x20 || c > 0x7E) fail("packet text not printable ASCII", pkt);
  }
  auto pv = json::Parse(pkt);
  if (!pv.ok() || !same(*pv, *v1)) fail("packet text reads back different", pkt);
  std::string pkt2;
  if (!write(*pv, json::Mode::Packet, pkt2) || pkt2 != pkt) fail("packet text not stable", pkt + "\n" + pkt2);
  return 0;
}
