// Reading one file of a remote into memory through the agent's "streamfile" exchange, bounded:
// the file information first, then only the bytes that information announced, so the agent
// never reads or sends more of a file than the reader keeps, however large the file is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnsrv/pkg/remote/remote.h"

namespace remote {

struct RemoteFileRead {
  // Where the read stopped; None is a success (the bytes of a regular file, or no bytes for a
  // missing path or a folder, which the information tells).
  enum class Fail {
    None,
    Send,        // the request could not be sent: cause
    Response,    // no first response: cause
    PacketType,  // the first response is no "streamfileresp": detail is its record type
    ErrorText,   // the agent answered an error: detail
    NoInfo,      // the agent answered without file information
    TooLarge,    // the file is larger than the bound: info
    Data,        // the stream broke off: cause
    DataType,    // a data packet of another kind: detail is its record type
    DataError,   // a data packet with an error: detail
    Changed,     // the bytes received differ in count from the size announced: data and info
  };
  Fail fail = Fail::None;
  errs::Error cause;
  std::string detail;
  std::optional<packet::FileInfo> info;
  std::string data;
  int64_t packets = 0;  // data packets taken
};

// Reads path (absolute on the remote) through proc's agent, refusing a file larger than maxSize
// before any of its bytes move. Every request is released when it returns, also on a failure
// midway: the rest of a stream nobody wants is not waited for (the range bounds it).
RemoteFileRead ReadRemoteFile(const ctx::Context& c, SkiffProc& proc, const std::string& path, int64_t maxSize);

}  // namespace remote
