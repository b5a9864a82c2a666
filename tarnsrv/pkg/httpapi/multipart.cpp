/*
 * Turns an upload request into decoded params and a reader over the file bytes.
 * parseWriteFileParams takes the boundary from the Content-Type, has parseMultipart cut the body
 * at it, then picks out the params and data parts. headerParams serves both levels: the request's
 * Content-Type and each part's Content-Disposition. Parts are views into the request body, so
 * nothing is copied until a file part spills to disk or TakeRest is called on an in-memory reader.
 * Failures come back as errors, and the first one ends the parse.
 */
#include "tarnsrv/pkg/httpapi/multipart.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "platform/fields/fields.h"
#include "platform/json/json.h"
#include "platform/proc/proc.h"

namespace httpapi {

namespace {

// Bounds on what a peer can make the reader walk through.
constexpr size_t kMaxParts = 100;
constexpr size_t kMaxPartHeaderBytes = 8192;
// RFC 2046 allows a boundary of at most 70 characters.
constexpr size_t kMaxBoundaryLen = 70;

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char ch) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned they fail the second. Either way a token is plain ASCII.
  if (ch <= ' ' || ch >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(ch) == std::string_view::npos;
}

// The parameters of a header value after its first ";": name=token or name="quoted".
// Names are lower-cased; a malformed list fails.
errs::Result<std::vector<std::pair<std::string, std::string>>> headerParams(std::string_view v,
                                                                             std::string* first) {
  // Pairs keep their order and repeats are kept, so the caller decides which of two equal names
  // counts. For form-data; name="a\"b" the result is first = form-data and one pair, name with the
  // value a"b.
  std::vector<std::pair<std::string, std::string>> out;
  size_t semi = v.find(';');
  *first = std::string(trim(v.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  v.remove_prefix(semi + 1);
  for (;;) {
    v = trim(v);
    // Also reached after a trailing ";", which is therefore accepted.
    if (v.empty()) return out;
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) return errs::New("malformed header parameter");
    std::string name(trim(v.substr(0, eq)));
    if (name.empty()) return errs::New("malformed header parameter");
    for (char& ch : name) {
      if (!isTokenChar(ch)) return errs::New("malformed header parameter");
      ch = lower(ch);
    }
    v.remove_prefix(eq + 1);
    v = trim(v);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < v.size(); i++) {
        char ch = v[i];
        // A backslash that is the last character has nothing to escape; it is taken literally, and
        // the value then fails as unterminated.
        if (ch == '\\' && i + 1 < v.size()) {
          value += v[++i];
        } else if (ch == '"') {
          closed = true;
          break;
        } else {
          value += ch;
        }
      }
      if (!closed) return errs::New("unterminated quoted header parameter");
      v.remove_prefix(i + 1);
    } else {
      size_t i = 0;
      while (i < v.size() && isTokenChar(v[i])) i++;
      // May be empty, as in "name=". Callers that need a value check for that themselves.
      value = std::string(v.substr(0, i));
      v.remove_prefix(i);
    }
    out.emplace_back(std::move(name), std::move(value));
    v = trim(v);
    if (v.empty()) return out;
    // Catches whatever is left after a value, such as the "c" in "a=b c" or text straight after a
    // closing quote.
    if (v.front() != ';') return errs::New("malformed header parameter");
    v.remove_prefix(1);
  }
}

// Reads a part in the request's body, or (once taken from the request) a copy of its own.
class memFormFile : public FormFile {
 public:
  explicit memFormFile(std::string_view data) : data_(data) {}
  errs::Result<size_t> Read(char* buf, size_t n) override {
    // off_ never passes the end of data_, so the subtraction cannot wrap; at the end k is 0, which
    // is how the end is reported.
    size_t k = std::min(n, data_.size() - off_);
    memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  // With 4 of 10 bytes read, the new reader owns the other 6 and its Size() is 6, while this one
  // is left at its end.
  std::unique_ptr<FormFile> TakeRest() override {
    auto rest = std::make_unique<memFormFile>(std::string_view());
    rest->own_ = std::string(data_.substr(off_));
    // The view must be taken after own_ is filled and inside the final object: a short string
    // keeps its bytes within itself, so moving it afterwards would leave data_ dangling.
    rest->data_ = rest->own_;
    off_ = data_.size();
    return rest;
  }

 private:
  std::string own_;  // the bytes when the part is no longer the request's
  std::string_view data_;
  size_t off_ = 0;
};

// Reads through the descriptor's own position, so no offset is kept here.
class tempFormFile : public FormFile {
 public:
  tempFormFile(fd::Fd f, int64_t size) : fd_(std::move(f)), size_(size) {}
  errs::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_.get(), buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return errs::errorf("read temporary file: %s", errs::SysText(errno));
      return static_cast<size_t>(k);
    }
  }
  int64_t Size() const override { return size_; }
  // The descriptor moves on with its position; the file has no name to lose.
  std::unique_ptr<FormFile> TakeRest() override { return std::make_unique<tempFormFile>(std::move(fd_), size_); }

 private:
  fd::Fd fd_;
  int64_t size_;
};

// The data in a temporary file of TMPDIR (or /tmp) whose name is gone before this returns.
errs::Result<std::unique_ptr<FormFile>> spillToTemp(std::string_view data) {
  const char* dir = getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/tarnsrv-upload-XXXXXX";
  // mkostemp writes the chosen name over the X's in tmpl, which the unlink then needs. O_CLOEXEC
  // keeps the descriptor out of programs the process executes.
  fd::Fd f(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!f) return errs::errorf("cannot create temporary file: %s", errs::SysText(errno));
  // Unlinked at once: the open descriptor keeps the bytes, and nothing can linger.
  ::unlink(tmpl.c_str());
  if (auto e = proc::WriteAll(f.get(), data)) return errs::errorf("cannot write temporary file: %v", e);
  // Writing left the position at the end; without the rewind the first Read would return 0, as if
  // the file were empty.
  if (::lseek(f.get(), 0, SEEK_SET) != 0) return errs::errorf("cannot rewind temporary file: %s", errs::SysText(errno));
  return std::unique_ptr<FormFile>(std::make_unique<tempFormFile>(std::move(f), static_cast<int64_t>(data.size())));
}

}  // namespace

errs::Result<std::string> multipartBoundary(std::string_view contentType) {
  if (contentType.empty()) return errs::New("request Content-Type isn't multipart/form-data");
  std::string mediaType;
  auto params = headerParams(contentType, &mediaType);
  if (!params.ok()) return params.error();
  if (!fields::EqualFold(mediaType, "multipart/form-data"))
    return errs::New("request Content-Type isn't multipart/form-data");
  for (const auto& [k, v] : *params) {
    // headerParams has lower-cased the names, so "Boundary=" matches too. The first boundary given
    // is the one judged.
    if (k != "boundary") continue;
    if (v.empty() || v.size() > kMaxBoundaryLen) return errs::New("invalid multipart boundary");
    return v;
  }
  return errs::New("no multipart boundary param in Content-Type");
}

errs::Result<std::vector<MultipartPart>> parseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter, not to the data.
  const std::string sep = "\r\n" + delim;
  std::vector<MultipartPart> parts;
  // The first delimiter starts the body or a line of it (text before it is a preamble).
  size_t pos;
  if (body.starts_with(delim)) {
    pos = delim.size();
  } else {
    size_t at = body.find(sep);
    if (at == std::string_view::npos) return errs::New("multipart: NextPart: EOF");
    pos = at + sep.size();
  }
  // At the top of each round pos stands just past a delimiter.
  for (;;) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return parts;  // the final delimiter; an epilogue is ignored
    // Linear white space may follow a delimiter before its line ends.
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) i++;
    // A delimiter followed by other text is an error, not data: with boundary "b", a line starting
    // "--bc" fails the whole body.
    if (rest.substr(i, 2) != "\r\n") return errs::New("multipart: expecting a new Part");
    pos += i + 2;
    // Checked after the final delimiter is ruled out, so exactly kMaxParts parts still pass.
    if (parts.size() >= kMaxParts) return errs::New("multipart: too many parts");
    size_t hdrEnd = body.find("\r\n\r\n", pos);
    // A part without headers starts its data at once.
    std::string_view headers;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else {
      // hdrEnd was searched for from pos on, so once npos is excluded the difference cannot wrap.
      if (hdrEnd == std::string_view::npos || hdrEnd - pos > kMaxPartHeaderBytes) {
        return errs::New("multipart: malformed part headers");
      }
      headers = body.substr(pos, hdrEnd - pos);
      pos = hdrEnd + 4;
    }
    MultipartPart part;
    bool haveDisposition = false;
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      // The last header line has no line break of its own, since the cut at hdrEnd left it out;
      // npos there ends the loop.
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return errs::New("multipart: malformed part header");
      // Other headers, such as a part's Content-Type, are ignored, though they too must have a
      // name and a colon.
      if (!fields::EqualFold(trim(line.substr(0, colon)), "Content-Disposition")) continue;
      std::string disp;
      auto params = headerParams(line.substr(colon + 1), &disp);
      if (!params.ok()) return errs::errorf("multipart: %v", params.error());
      if (!fields::EqualFold(disp, "form-data")) return errs::New("multipart: part is not form-data");
      haveDisposition = true;
      for (const auto& [k, v] : *params) {
        if (k == "name") part.Name = v;
        if (k == "filename") {
          part.FileName = v;
          part.IsFile = true;
        }
      }
    }
    if (!haveDisposition || part.Name.empty()) return errs::New("multipart: part without a form-data name");
    // Data "abc\r\n" before a delimiter is sent as "abc\r\n\r\n--b"; the search matches the second
    // line break, so the data keeps its own.
    size_t end = body.find(sep, pos);
    if (end == std::string_view::npos) return errs::New("multipart: NextPart: unexpected EOF");
    part.Data = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    pos = end + sep.size();
  }
}

errs::Result<writeFileForm> parseWriteFileParams(const Request& req, size_t memLimit) {
  auto fail = [](const errs::Error& e) { return errs::errorf("cannot parse multipart form data: %v", e); };
  auto boundary = multipartBoundary(req.GetHeader("Content-Type"));
  if (!boundary.ok()) return fail(boundary.error());
  auto parts = parseMultipart(req.Body, *boundary);
  if (!parts.ok()) return fail(parts.error());
  // These point into the vector held by parts, which must stay unchanged while they are in use.
  const MultipartPart* params = nullptr;
  const MultipartPart* data = nullptr;
  size_t inMemory = 0;
  for (const auto& p : *parts) {
    // Plain values count whatever their name, so padding in unused fields uses up the limit as
    // well.
    if (!p.IsFile) inMemory += p.Data.size();
    if (!params && !p.IsFile && p.Name == "params") params = &p;
    if (!data && p.IsFile && p.Name == "data") data = &p;
  }
  if (inMemory > memLimit) return fail(errs::New("multipart: message too large"));
  if (!params) return errs::New("no params found");
  writeFileForm form;
  auto v = json::Parse(params->Data);
  if (!v) return errs::errorf("bad params json: %v", v.error());
  if (auto e = json::Decode(*v, form.Params)) return errs::errorf("bad params json: %v", e);
  if (!data) return errs::New("no data found");
  // The limit covers values and file together. With a limit of 1000 and 100 bytes of values, a
  // 900-byte file stays in memory and a 901-byte one spills.
  if (data->Data.size() + inMemory > memLimit) {
    auto f = spillToTemp(data->Data);
    if (!f.ok()) return errs::errorf("error opening multipart data file: %v", f.error());
    form.Data = std::move(*f);
  } else {
    // This reader views req.Body, so the request must outlive the form unless TakeRest is called
    // first.
    form.Data = std::make_unique<memFormFile>(data->Data);
  }
  return form;
}

}  // namespace httpapi
