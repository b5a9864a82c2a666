/*
 * Writes numbers, byte strings and text lists to a string and reads them back from a byte source.
 * Everything rests on the unsigned varint: signed numbers are mapped onto it, a value is a varint
 * length followed by its bytes, and a list is JSON text stored as one value. The free readers
 * return an error for each failure, while Unpacker wraps them, keeps the first failure under the
 * element's name and turns later reads into empty results.
 */
#include "tarnshell/pkg/binpack/binpack.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>

#include "platform/json/json.h"

namespace binpack {

const errs::Error ErrEOF = errs::New("EOF");
const errs::Error ErrUnexpectedEOF = errs::New("unexpected EOF");
const errs::Error ErrVarintOverflow = errs::New("binary: varint overflows a 64-bit integer");

namespace {

constexpr int kMaxVarintLen64 = 10;
// Sources that cannot tell how much is left are read in pieces of this size, so a declared
// length never reserves more memory than the input has delivered.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

size_t BytesReader::Read(char* buf, size_t n) {
  // pos_ does not pass data_.size(), so the subtraction cannot wrap; at the end k is 0 and nothing
  // is copied.
  size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

errs::Result<uint8_t> BytesReader::ReadByte() {
  if (pos_ >= data_.size()) return ErrEOF;
  return static_cast<uint8_t>(data_[pos_++]);
}

void PutUVarint(std::string& w, uint64_t v) {
  // Seven bits go out per byte, lowest first, with the top bit meaning that more follow: 300 gives
  // 0xac (44 plus the flag), then 0x02, as 2 * 128 + 44 = 300.
  while (v >= 0x80) {
    w.push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  w.push_back(static_cast<char>(v));
}

void PutVarint(std::string& w, int64_t v) {
  // The shift is done unsigned so that large values cannot overflow. Small magnitudes stay short
  // whatever their sign: -1 maps to 1, 1 to 2 and -2 to 3.
  uint64_t u = static_cast<uint64_t>(v) << 1;
  if (v < 0) u = ~u;
  PutUVarint(w, u);
}

errs::Result<uint64_t> ReadUVarint(FullByteReader& r) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (int i = 0; i < kMaxVarintLen64; i++) {
    auto b = r.ReadByte();
    if (!b.ok()) {
      // Only an end before the first byte is a plain EOF; after that the number was cut short.
      if (i > 0 && errs::is(b.error(), ErrEOF)) return ErrUnexpectedEOF;
      return b.error();
    }
    uint8_t c = *b;
    if (c < 0x80) {
      // The tenth byte may only carry the one bit that is left of 64.
      if (i == kMaxVarintLen64 - 1 && c > 1) return ErrVarintOverflow;
      return x | (static_cast<uint64_t>(c) << shift);
    }
    x |= static_cast<uint64_t>(c & 0x7f) << shift;
    shift += 7;
  }
  return ErrVarintOverflow;
}

errs::Result<int64_t> ReadVarint(FullByteReader& r) {
  auto u = ReadUVarint(r);
  if (!u.ok()) return u.error();
  uint64_t ux = *u;
  int64_t x = static_cast<int64_t>(ux >> 1);
  if (ux & 1) x = ~x;
  return x;
}

void PackValue(std::string& w, std::string_view bytes) {
  PutUVarint(w, bytes.size());
  w.append(bytes);
}

void PackStrArr(std::string& w, const StrArr& arr) {
  std::string text;
  if (!arr) {
    text = "null";
  } else {
    text.push_back('[');
    for (size_t i = 0; i < arr->size(); i++) {
      if (i > 0) text.push_back(',');
      json::AppendQuoted(text, (*arr)[i], json::Mode::Wire);
    }
    text.push_back(']');
  }
  PackValue(w, text);
}

void PackInt(std::string& w, int64_t v) { PutVarint(w, v); }

errs::Result<std::string> UnpackValue(FullByteReader& r) {
  auto len = ReadUVarint(r);
  if (!len.ok()) return len.error();
  uint64_t n = *len;
  std::string out;
  // An empty value needs no bytes after its length, so it is read successfully even at the very
  // end of the input.
  if (n == 0) return out;
  if (auto rem = r.Remaining()) {
    if (*rem == 0) return ErrEOF;
    // A short input fails before anything is reserved for the declared length.
    if (n > *rem) return ErrUnexpectedEOF;
    out.resize(static_cast<size_t>(n));
    size_t got = 0;
    while (got < n) {
      size_t k = r.Read(out.data() + got, static_cast<size_t>(n) - got);
      if (k == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      got += k;
    }
    return out;
  }
  uint64_t got = 0;
  while (got < n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - got, kReadChunk));
    // The buffer grows by one chunk at most, then is trimmed to what arrived, so a huge declared
    // length costs little when the input is short.
    out.resize(static_cast<size_t>(got) + want);
    size_t k = r.Read(out.data() + got, want);
    if (k == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += k;
    out.resize(static_cast<size_t>(got));
  }
  return out;
}

errs::Result<StrArr> UnpackStrArr(FullByteReader& r) {
  auto v = UnpackValue(r);
  if (!v.ok()) return v.error();
  // A value of length zero is not a list: its empty text fails to parse here, while an empty list
  // is stored as "[]".
  auto jv = json::Parse(*v);
  if (!jv.ok()) return jv.error();
  // Decode would read null as an empty list; here null is the absent list.
  if (jv->is_null()) return StrArr();
  std::vector<std::string> out;
  if (auto err = json::Decode(*jv, out)) return err;
  return StrArr(std::move(out));
}

void Unpacker::fail(std::string_view name, const errs::Error& cause) {
  Err = errs::errorf("cannot unpack %s: %v", name, cause);
}

std::string Unpacker::UnpackValue(std::string_view name) {
  if (Err) return {};
  // The qualifier is needed because the member of the same name hides the free function.
  auto v = binpack::UnpackValue(*R);
  if (!v.ok()) {
    fail(name, v.error());
    return {};
  }
  return std::move(*v);
}

int64_t Unpacker::UnpackInt(std::string_view name) {
  if (Err) return 0;
  auto v = ReadVarint(*R);
  if (!v.ok()) {
    fail(name, v.error());
    return 0;
  }
  return *v;
}

StrArr Unpacker::UnpackStrArr(std::string_view name) {
  if (Err) return {};
  auto v = binpack::UnpackStrArr(*R);
  if (!v.ok()) {
    fail(name, v.error());
    return {};
  }
  return std::move(*v);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The pieces are views into s, so its bytes must outlive the result.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace binpack
