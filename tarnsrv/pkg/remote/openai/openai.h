// The client of the OpenAI chat-completion service: one chat request of the user becomes one
// call, and its answer becomes AI packets ("openai"), all at once or streamed over a channel as
// the answer arrives (server-sent events). The user's token travels only in the request's
// Authorization header: it appears in no error text and no packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/chan.h"
#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace openai {

inline constexpr size_t DefaultStreamChanSize = 10;
inline constexpr int64_t DefaultMaxTokens = 1000;
// The service's public API endpoint.
inline constexpr const char* DefaultBaseURL = "https://api.openai.com/v1";

// Where calls go and which authorities are trusted for it: for tests, which point the client at
// a local server with a certificate of its own. Empty restores the default (the public endpoint,
// the system's authorities).
void SetBaseURL(std::string url);
void SetCAFile(std::string path);

using PacketPtr = std::shared_ptr<packet::OpenAIPacketType>;
using PacketChan = ctx::Chan<PacketPtr>;

// What a complete answer holds of interest here.
struct ChatCompletionChoice {
  int64_t Index = 0;
  std::string Content;
  std::string FinishReason;
};
struct ChatCompletionResponse {
  std::string Model;
  int64_t Created = 0;
  packet::OpenAIUsageType Usage;
  std::vector<ChatCompletionChoice> Choices;
};

// One complete answer: a header packet, then one choice packet per choice.
errs::Result<std::vector<PacketPtr>> RunCompletion(const ctx::Context& c, const sstore::OpenAIOptsType* opts,
                                                   const std::vector<sstore::OpenAIPromptMessageType>& prompt);

// Opens the streamed answer and returns once the service has accepted the request; a task then
// fills the channel and closes it at the end (an error while receiving becomes one error packet
// first). The task ends, closing the HTTP stream, when c ends or when the reader closes the
// channel, which is how a reader that stops early lets it go.
errs::Result<std::shared_ptr<PacketChan>> RunCompletionStream(const ctx::Context& c,
                                                              const sstore::OpenAIOptsType* opts,
                                                              const std::vector<sstore::OpenAIPromptMessageType>& prompt);

// Type "openai", finish reason "error", the text as error.
PacketPtr CreateErrorPacket(std::string_view errStr);

std::vector<PacketPtr> marshalResponse(const ChatCompletionResponse& resp);

}  // namespace openai
