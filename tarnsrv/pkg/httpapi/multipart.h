// A strict reader of "multipart/form-data" bodies, and the upload form of "/api/write-file".
//
// The body is already in memory (bounded by the listener); a file part larger than the memory
// limit is moved to a temporary file that is unlinked the moment it is made, so no path of it is
// left behind on any way out, a crash included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/fd/fd.h"
#include "platform/fields/fields.h"
#include "tarnsrv/pkg/httpapi/server.h"

namespace httpapi {

// One part of a form: its field name, its file name (none for a plain value) and its bytes.
struct MultipartPart {
  std::string Name;
  std::string FileName;
  bool IsFile = false;  // a filename parameter was given
  std::string_view Data;  // a view into the body
};

// The boundary of a "multipart/form-data" Content-Type value.
errs::Result<std::string> multipartBoundary(std::string_view contentType);
// Splits the body into its parts. Refuses anything malformed: a missing first delimiter, a part
// without a form-data disposition or name, a missing final delimiter, too many parts.
errs::Result<std::vector<MultipartPart>> parseMultipart(std::string_view body, std::string_view boundary);

// The bytes of an uploaded file, read in order.
class FormFile {
 public:
  virtual ~FormFile() = default;
  // Up to n bytes; 0 only at the end.
  virtual errs::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual int64_t Size() const = 0;
  // A reader of the bytes not read yet that holds them itself, so that it may outlive the request
  // whose body this one reads (a write that goes on after its request). This one is spent then.
  virtual std::unique_ptr<FormFile> TakeRest() = 0;
};

// The most bytes of the upload form held in memory; a larger file part goes to a temporary file.
inline constexpr size_t MaxWriteFileMemSize = 20971520;
// The most bytes of a "/api/write-file" body the listener accepts (413 beyond). At one 16 KiB
// piece per 10 ms a write sends about 34 MB within the request's 21 seconds.
inline constexpr size_t MaxWriteFileBodySize = 40 << 20;

struct writeFileParamsType : fields::Record<writeFileParamsType> {
  std::string ScreenId;
  std::string LineId;
  std::string Path;
  bool UseTemp = false;
  static constexpr auto Fields() {
    using R = writeFileParamsType;
    return std::make_tuple(fields::Field("screenid", &R::ScreenId), fields::Field("lineid", &R::LineId),
                           fields::Field("path", &R::Path), fields::Field("usetemp", &R::UseTemp));
  }
};

struct writeFileForm {
  writeFileParamsType Params;
  std::unique_ptr<FormFile> Data;
};

// The form of an upload: the "params" value decoded and the "data" file part opened. memLimit is
// MaxWriteFileMemSize but for tests.
errs::Result<writeFileForm> parseWriteFileParams(const Request& req, size_t memLimit = MaxWriteFileMemSize);

}  // namespace httpapi
