// Compact binary packing of numbers, byte strings and text lists, as used by the packed shell
// states. The byte layout is stored and hashed, so it never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

namespace binpack {

// The reader's end-of-input failures; the texts are the ones stored states have always reported.
extern const errs::Error ErrEOF;             // "EOF": nothing left where something had to start
extern const errs::Error ErrUnexpectedEOF;   // "unexpected EOF": input ended inside an element
extern const errs::Error ErrVarintOverflow;  // "binary: varint overflows a 64-bit integer"

// A text list that can be absent (JSON null) as well as empty; the two pack differently.
using StrArr = std::optional<std::vector<std::string>>;

// The byte source of an Unpacker.
class FullByteReader {
 public:
  virtual ~FullByteReader() = default;
  // Copies up to n bytes into buf and returns how many; 0 only at the end of input.
  virtual size_t Read(char* buf, size_t n) = 0;
  // The next byte, or ErrEOF at the end of input.
  virtual errs::Result<uint8_t> ReadByte() = 0;
  // How many bytes are left when the source knows it; lets a value be read into one allocation
  // of its exact length without trusting the declared length.
  virtual std::optional<size_t> Remaining() const { return std::nullopt; }
};

// A FullByteReader over bytes held in memory (not copied: they must outlive the reader).
class BytesReader : public FullByteReader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  size_t Read(char* buf, size_t n) override;
  errs::Result<uint8_t> ReadByte() override;
  std::optional<size_t> Remaining() const override { return data_.size() - pos_; }
  // The bytes not read yet.
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// ---- numbers ----

// Appends v as an unsigned LEB128 varint (shortest form, at most 10 bytes).
void PutUVarint(std::string& w, uint64_t v);
// Appends v zigzag-mapped as an unsigned varint.
void PutVarint(std::string& w, int64_t v);
// Reads an unsigned varint; longer-than-needed forms are accepted. Fails with ErrEOF,
// ErrUnexpectedEOF or ErrVarintOverflow.
errs::Result<uint64_t> ReadUVarint(FullByteReader& r);
// Reads a zigzag-mapped signed varint.
errs::Result<int64_t> ReadVarint(FullByteReader& r);

// ---- elements ----
// The writers append to an in-memory buffer, which cannot fail.

// The length as an unsigned varint, then the bytes.
void PackValue(std::string& w, std::string_view bytes);
// The list's compact JSON text ("null" when absent) packed as one value.
void PackStrArr(std::string& w, const StrArr& arr);
// The integer as a signed (zigzag) varint.
void PackInt(std::string& w, int64_t v);

// Reads one value: ErrEOF when none of its bytes is present, ErrUnexpectedEOF when only part is.
errs::Result<std::string> UnpackValue(FullByteReader& r);
// Reads one value and decodes it as a JSON list of texts (null gives an absent list).
errs::Result<StrArr> UnpackStrArr(FullByteReader& r);

// Reads a sequence of named elements, keeping only the first failure: once a read has failed,
// every further read gives an empty result without touching the source.
class Unpacker {
 public:
  explicit Unpacker(FullByteReader& r) : R(&r) {}

  std::string UnpackValue(std::string_view name);
  int64_t UnpackInt(std::string_view name);
  StrArr UnpackStrArr(std::string_view name);
  // The first failure, "cannot unpack <name>: <cause>"; empty when every read succeeded.
  const errs::Error& Error() const { return Err; }

  FullByteReader* R;
  errs::Error Err;

 private:
  void fail(std::string_view name, const errs::Error& cause);
};

inline Unpacker MakeUnpacker(FullByteReader& r) { return Unpacker(r); }

// ---- field lists ----

// Every piece of s between sep bytes, in order; the piece after the last sep is included, so a
// text that ends with sep ends with an empty piece, and "" gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);
// Split at NUL bytes: the separator of packed declaration lists, map diffs and the shell's
// NUL-separated output.
inline std::vector<std::string_view> SplitNul(std::string_view s) { return Split(s, '\0'); }

}  // namespace binpack
