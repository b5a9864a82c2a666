// The web-share writer: one background task that reads the store's queue of changes to
// web-shared screens, drops duplicates, turns each entry into an update built from the current
// state of the screen, line, command or output it names, sends them in batches of about 1 MiB
// to the cloud service, and after a successful send removes the entries and advances the
// uploaded output positions. A failed send keeps the entries and backs off.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/fields/fields.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace tcloud {

inline constexpr int64_t MaxUpdatesToDeDup = 1000;
inline constexpr int64_t MaxUpdatePayloadSize = 1048576;
inline constexpr int64_t EstimatedSizePadding = 100;
inline constexpr int64_t MaxPtyUpdateSize = 131072;
inline constexpr int MaxUpdateWriterErrors = 3;
inline constexpr auto TCloudWebShareUpdateTimeout = std::chrono::seconds(15);

struct WebShareScreenType : fields::Record<WebShareScreenType> {
  std::string ScreenId;
  std::string ShareName;
  std::string ViewKey;
  int64_t SelectedLine = 0;
  static constexpr auto Fields() {
    using R = WebShareScreenType;
    return std::make_tuple(fields::Field("screenid", &R::ScreenId), fields::Field("sharename", &R::ShareName),
                           fields::Field("viewkey", &R::ViewKey), fields::Field("selectedline", &R::SelectedLine));
  }
};

struct WebShareLineType : fields::Record<WebShareLineType> {
  std::string LineId;
  int64_t Ts = 0;
  int64_t LineNum = 0;
  std::string LineType;
  int64_t ContentHeight = 0;
  std::string Renderer;
  std::string Text;
  static constexpr auto Fields() {
    using R = WebShareLineType;
    return std::make_tuple(fields::Field("lineid", &R::LineId), fields::Field("ts", &R::Ts),
                           fields::Field("linenum", &R::LineNum), fields::Field("linetype", &R::LineType),
                           fields::Field("contentheight", &R::ContentHeight),
                           fields::Field("renderer", &R::Renderer, fields::kOpt),
                           fields::Field("text", &R::Text, fields::kOpt));
  }
};

struct WebShareRemote : fields::Record<WebShareRemote> {
  std::string RemoteId;
  std::string Alias;
  std::string CanonicalName;
  std::string Name;
  std::string HomeDir;
  bool IsRoot = false;
  static constexpr auto Fields() {
    using R = WebShareRemote;
    return std::make_tuple(fields::Field("remoteid", &R::RemoteId), fields::Field("alias", &R::Alias, fields::kOpt),
                           fields::Field("canonicalname", &R::CanonicalName),
                           fields::Field("name", &R::Name, fields::kOpt),
                           fields::Field("homedir", &R::HomeDir, fields::kOpt),
                           fields::Field("isroot", &R::IsRoot, fields::kOpt));
  }
};

struct WebShareCmdType : fields::Record<WebShareCmdType> {
  std::string LineId;
  std::string CmdStr;
  std::string RawCmdStr;
  WebShareRemote Remote;
  std::map<std::string, std::string> FeState;
  sstore::TermOpts TermOpts;
  std::string Status;
  int64_t CmdPid = 0;
  int64_t RemotePid = 0;
  int64_t DoneTs = 0;
  int64_t ExitCode = 0;
  int64_t DurationMs = 0;
  bool RtnState = false;
  std::string RtnStateStr;
  static constexpr auto Fields() {
    using R = WebShareCmdType;
    using fields::Field;
    using fields::kOpt;
    return std::make_tuple(Field("lineid", &R::LineId), Field("cmdstr", &R::CmdStr), Field("rawcmdstr", &R::RawCmdStr),
                           Field("remote", &R::Remote), Field("festate", &R::FeState), Field("termopts", &R::TermOpts),
                           Field("status", &R::Status), Field("cmdpid", &R::CmdPid), Field("remotepid", &R::RemotePid),
                           Field("donets", &R::DoneTs, kOpt), Field("exitcode", &R::ExitCode, kOpt),
                           Field("durationms", &R::DurationMs, kOpt), Field("rtnstate", &R::RtnState, kOpt),
                           Field("rtnstatestr", &R::RtnStateStr, kOpt));
  }
};

struct WebSharePtyData : fields::Record<WebSharePtyData> {
  int64_t PtyPos = 0;
  std::string Data;  // raw bytes; Base64 in JSON
  bool Eof = false;  // not sent
  static constexpr auto Fields() {
    using R = WebSharePtyData;
    return std::make_tuple(fields::Field("ptypos", &R::PtyPos), fields::Field("data", &R::Data, fields::kBytes));
  }
};

struct WebShareUpdateType : fields::Record<WebShareUpdateType> {
  std::string ScreenId;
  std::string LineId;
  int64_t UpdateId = 0;
  std::string UpdateType;
  int64_t UpdateTs = 0;
  std::shared_ptr<WebShareScreenType> Screen;
  std::shared_ptr<WebShareLineType> Line;
  std::shared_ptr<WebShareCmdType> Cmd;
  std::shared_ptr<WebSharePtyData> PtyData;
  std::string SVal;
  int64_t IVal = 0;
  bool BVal = false;
  std::shared_ptr<sstore::TermOpts> TermOpts;

  static constexpr auto Fields() {
    using R = WebShareUpdateType;
    using fields::Field;
    using fields::kOpt;
    return std::make_tuple(Field("screenid", &R::ScreenId), Field("lineid", &R::LineId),
                           Field("updateid", &R::UpdateId), Field("updatetype", &R::UpdateType),
                           Field("updatets", &R::UpdateTs), Field("screen", &R::Screen, kOpt),
                           Field("line", &R::Line, kOpt), Field("cmd", &R::Cmd, kOpt),
                           Field("ptydata", &R::PtyData, kOpt), Field("sval", &R::SVal, kOpt),
                           Field("ival", &R::IVal, kOpt), Field("bval", &R::BVal, kOpt),
                           Field("termopts", &R::TermOpts, kOpt));
  }

  // Its JSON length plus EstimatedSizePadding.
  int64_t GetEstimatedSize() const;
  // For the log: "ptydata[<ids>][<pos>:<len>]" or "<kind>[<ids>]".
  std::string String() const;
};

struct WebShareUpdateResponseType : fields::Record<WebShareUpdateResponseType> {
  int64_t UpdateId = 0;
  bool Success = false;
  std::string Error;
  int64_t GetSimpleKey() const { return UpdateId; }
  static constexpr auto Fields() {
    using R = WebShareUpdateResponseType;
    return std::make_tuple(fields::Field("updateid", &R::UpdateId), fields::Field("success", &R::Success),
                           fields::Field("error", &R::Error, fields::kOpt));
  }
};

struct webShareResponseType : fields::Record<webShareResponseType> {
  bool Success = false;
  std::vector<std::shared_ptr<WebShareUpdateResponseType>> Data;
  static constexpr auto Fields() {
    using R = webShareResponseType;
    return std::make_tuple(fields::Field("success", &R::Success), fields::Field("data", &R::Data));
  }
};

// Starts the writer task unless it runs. Returns at once.
void StartUpdateWriter();
// Stops the writer and waits for its task to end (at shutdown). A later start begins afresh.
void StopUpdateWriter();
// Ends a back-off: the next failure waits 1 second again.
void ResetUpdateWriterNumFailures();
int64_t GetUpdateWriterNumFailures();
bool IsUpdateWriterRunning();

// The wait after the given number of consecutive failed sends.
std::chrono::seconds computeUpdateWriterBackoff(int64_t numFailures);

// Sends one batch and finalizes its updates; stop ends the send early.
errs::Error DoWebUpdates(const ctx::Context& stop, const std::vector<std::shared_ptr<WebShareUpdateType>>& updates);
// The first row of each (screen, line, kind) in queue order; later ones are deleted.
errs::Result<std::vector<std::shared_ptr<sstore::ScreenUpdateType>>> DeDupUpdates(
    const ctx::Context& c, const std::vector<std::shared_ptr<sstore::ScreenUpdateType>>& updates);
// The update for one queued row; none (no error) when there is nothing to send.
errs::Result<std::shared_ptr<WebShareUpdateType>> makeWebShareUpdate(const ctx::Context& c,
                                                                     const sstore::ScreenUpdateType& row);

}  // namespace tcloud
