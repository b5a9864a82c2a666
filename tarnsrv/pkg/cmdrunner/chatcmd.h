// The AI chat command ("chat"): a running command with an AI line, and the task that writes the
// answer into the line's output file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tarnshell/pkg/packet/packet.h"
#include "tarnsrv/pkg/cmdrunner/clientcmds.h"
#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace cmdrunner {

inline constexpr const char* OpenAIDefaultModel = "gpt-3.5-turbo";
// The output file of a chat line; an answer that does not fit ends with an error packet.
inline constexpr int64_t OpenAIMaxPtySize = 1048576;
// The limit on one answer: the service call and every write of it into the output file.
inline constexpr auto OpenAITimeout = std::chrono::seconds(30);
// Room kept free at the end of the output file for the error packet that ends a long answer.
inline constexpr int64_t OpenAIErrorPacketRoom = 4096;

CmdResult OpenAICommand(const ctx::Context& c, const FeCommandPacketType& pk);

using PromptList = std::vector<sstore::OpenAIPromptMessageType>;
// The bodies of the answer task: one complete answer, or a streamed one.
void doOpenAICompletion(const CmdTaskContext& tc, std::shared_ptr<sstore::CmdType> cmd, sstore::OpenAIOptsType opts,
                        PromptList prompt);
void doOpenAIStreamCompletion(const CmdTaskContext& tc, std::shared_ptr<sstore::CmdType> cmd,
                              sstore::OpenAIOptsType opts, PromptList prompt);
// Both, with the limit given: the answer ends with tc.Work or the limit, its error packet and done
// record are written under tc.Last.
void runOpenAITask(const CmdTaskContext& tc, ctx::Clock::duration limit, bool stream,
                   const std::shared_ptr<sstore::CmdType>& cmd, const sstore::OpenAIOptsType& opts,
                   const PromptList& prompt);

// Writes the packet as a packet line at *pos of the command's output file, publishes the write
// to the screen's clients and advances *pos. A packet that would leave less than
// OpenAIErrorPacketRoom free in the file is refused: the file never wraps.
errs::Error writePacketToPty(const ctx::Context& c, const sstore::CmdType& cmd, const packet::PacketType* pk,
                             int64_t* pos);
// Writes an error packet at pos under a limit of its own within last (its text shortened when the
// rest of the file is too small for it); failures are only logged.
void writeErrorToPty(const ctx::Context& last, const sstore::CmdType& cmd, std::string_view errStr, int64_t pos);

}  // namespace cmdrunner
