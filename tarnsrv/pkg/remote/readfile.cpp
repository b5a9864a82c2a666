#include "tarnsrv/pkg/remote/readfile.h"

#include <algorithm>

#include "platform/uuid/uuid.h"

namespace remote {

namespace {

using Fail = RemoteFileRead::Fail;

// Sends one "streamfile" request and takes its first answer; false with out's failure set when
// that fails.
bool openStream(const ctx::Context& c, SkiffProc& proc, const std::shared_ptr<packet::StreamFilePacketType>& spk,
                packet::RpcResponseIter& iter, std::shared_ptr<packet::StreamFileResponseType>& resp,
                RemoteFileRead& out) {
  auto it = proc.PacketRpcIter(c, spk);
  if (!it.ok()) {
    out.fail = Fail::Send;
    out.cause = it.error();
    return false;
  }
  iter = std::move(*it);
  auto first = iter.Next(c);
  if (!first.ok() || !*first) {
    out.fail = Fail::Response;
    out.cause = first.ok() ? packet::Err(nullptr) : first.error();
    return false;
  }
  resp = std::dynamic_pointer_cast<packet::StreamFileResponseType>(*first);
  if (!resp) {
    out.fail = Fail::PacketType;
    out.detail = PacketTypeName(first->get());
    return false;
  }
  if (!resp->Error.empty()) {
    out.fail = Fail::ErrorText;
    out.detail = resp->Error;
    return false;
  }
  out.info = resp->Info;
  if (!resp->Info) {
    out.fail = Fail::NoInfo;
    return false;
  }
  return true;
}

// True when the information alone answers the read: a missing path, a folder, or a refusal.
bool settledByInfo(RemoteFileRead& out, int64_t maxSize) {
  const packet::FileInfo& info = *out.info;
  if (info.NotFound || info.IsDir) return true;
  if (info.Size > maxSize) {
    out.fail = Fail::TooLarge;
    return true;
  }
  return false;
}

}  // namespace

RemoteFileRead ReadRemoteFile(const ctx::Context& c, SkiffProc& proc, const std::string& path, int64_t maxSize) {
  RemoteFileRead out;
  std::shared_ptr<packet::StreamFileResponseType> resp;
  {
    auto stat = packet::MakeStreamFilePacket();
    stat->ReqId = uuid::NewV4();
    stat->Path = path;
    stat->StatOnly = true;
    packet::RpcResponseIter iter;
    if (!openStream(c, proc, stat, iter, resp, out)) return out;
    if (settledByInfo(out, maxSize)) return out;
  }
  // One byte past the size announced: a file that grew meanwhile, or one whose reads give more
  // than its size says, shows as a count that differs, while the stream stays bounded.
  const int64_t announced = out.info->Size;
  auto spk = packet::MakeStreamFilePacket();
  spk->ReqId = uuid::NewV4();
  spk->Path = path;
  spk->ByteRange = std::vector<int64_t>{0, announced + 1};
  packet::RpcResponseIter iter;
  if (!openStream(c, proc, spk, iter, resp, out)) return out;
  // The information of the read itself counts: the file may have changed since the first look.
  if (settledByInfo(out, maxSize)) return out;
  const int64_t size = out.info->Size;
  out.data.reserve(static_cast<size_t>(std::min(size, announced) + 1));
  bool done = resp->Done;
  while (!done) {
    auto next = iter.Next(c);
    if (!next.ok() || !*next) {
      out.fail = Fail::Data;
      // The stream ended without its last piece: the agent went away or pieces were lost.
      out.cause = next.ok() ? errs::New("stream ended before the end of the file") : next.error();
      return out;
    }
    auto data = std::dynamic_pointer_cast<packet::FileDataPacketType>(*next);
    if (!data) {
      out.fail = Fail::DataType;
      out.detail = PacketTypeName(next->get());
      return out;
    }
    if (!data->Error.empty()) {
      out.fail = Fail::DataError;
      out.detail = data->Error;
      return out;
    }
    out.packets++;
    if (data->Data) out.data += *data->Data;
    if (static_cast<int64_t>(out.data.size()) > size) break;
    done = data->GetResponseDone();
  }
  if (static_cast<int64_t>(out.data.size()) != size) out.fail = Fail::Changed;
  return out;
}

}  // namespace remote
