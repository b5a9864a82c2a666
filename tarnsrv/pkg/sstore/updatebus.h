// The update bus: everything a front-end client must learn without asking (new and changed
// records, info messages, terminal output) goes to the queues of the clients that watch the
// screen it concerns. Sends never wait: a full queue drops terminal output for that client (the
// client sees the gap in the output positions and reads the output file), never a change of
// state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/ctx/chan.h"
#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/json/json.h"
#include "platform/tsa/thread_annotations.h"
#include "tarnsrv/pkg/sstore/records.h"

namespace sstore {

inline constexpr size_t UpdateChSize = 100;

// Every update. It leaves the server as the bare JSON object of its record.
class UpdatePacket {
 public:
  virtual ~UpdatePacket() = default;
  // Removes what must not reach the front end, in place.
  virtual void Clean() = 0;
  // "model" or "pty"; never part of the JSON.
  virtual std::string UpdateType() const = 0;
  virtual void write_json(json::Writer& w) const = 0;
};
using UpdatePtr = std::shared_ptr<UpdatePacket>;

// New terminal output: of a command (screen and line set) or of a remote's connection console
// (only the remote id set).
struct PtyDataUpdate : UpdatePacket {
  std::string ScreenId;
  std::string LineId;
  std::string RemoteId;
  int64_t PtyPos = 0;  // logical offset of the first byte in the whole output
  std::string PtyData64;
  int64_t PtyDataLen = 0;

  void Clean() override {}
  std::string UpdateType() const override { return "pty"; }
  void write_json(json::Writer& w) const override;

  static constexpr auto Fields() {
    using R = PtyDataUpdate;
    return std::make_tuple(Field("screenid", &R::ScreenId, kOpt).nocol(), Field("lineid", &R::LineId, kOpt).nocol(),
                           Field("remoteid", &R::RemoteId, kOpt).nocol(), Field("ptypos", &R::PtyPos).nocol(),
                           Field("ptydata64", &R::PtyData64).nocol(), Field("ptydatalen", &R::PtyDataLen).nocol());
  }
};

// ---- records that exist only inside updates ----

// What the info panel shows.
struct InfoMsgType {
  std::string InfoTitle;
  std::string InfoError;
  std::string InfoMsg;
  bool InfoMsgHtml = false;
  bool WebShareLink = false;
  std::vector<std::string> InfoComps;
  bool InfoCompsMore = false;
  std::vector<std::string> InfoLines;
  int64_t TimeoutMs = 0;

  static constexpr auto Fields() {
    using R = InfoMsgType;
    return std::make_tuple(Field("infotitle", &R::InfoTitle).nocol(), Field("infoerror", &R::InfoError, kOpt).nocol(),
                           Field("infomsg", &R::InfoMsg, kOpt).nocol(),
                           Field("infomsghtml", &R::InfoMsgHtml, kOpt).nocol(),
                           Field("websharelink", &R::WebShareLink, kOpt).nocol(),
                           Field("infocomps", &R::InfoComps, kOpt).nocol(),
                           // the key is spelled with a doubled s, as the front end reads it
                           Field("infocompssmore", &R::InfoCompsMore, kOpt).nocol(),
                           Field("infolines", &R::InfoLines, kOpt).nocol(),
                           Field("timeoutms", &R::TimeoutMs, kOpt).nocol());
  }
};

// What the history panel shows.
struct HistoryInfoType {
  std::string HistoryType;  // "screen", "session" or "global"
  std::string SessionId;
  std::string ScreenId;
  std::optional<std::vector<std::shared_ptr<HistoryItemType>>> Items;
  bool Show = false;

  static constexpr auto Fields() {
    using R = HistoryInfoType;
    return std::make_tuple(Field("historytype", &R::HistoryType).nocol(),
                           Field("sessionid", &R::SessionId, kOpt).nocol(),
                           Field("screenid", &R::ScreenId, kOpt).nocol(), Field("items", &R::Items).nocol(),
                           Field("show", &R::Show).nocol());
  }
};

// One page of the full-screen history view.
struct HistoryViewData {
  std::optional<std::vector<std::shared_ptr<HistoryItemType>>> Items;
  int64_t Offset = 0;
  int64_t RawOffset = 0;
  int64_t NextRawOffset = 0;
  bool HasMore = false;
  std::optional<std::vector<std::shared_ptr<LineType>>> Lines;
  std::optional<std::vector<std::shared_ptr<CmdType>>> Cmds;

  static constexpr auto Fields() {
    using R = HistoryViewData;
    return std::make_tuple(Field("items", &R::Items).nocol(), Field("offset", &R::Offset).nocol(),
                           Field("rawoffset", &R::RawOffset).nocol(), Field("nextrawoffset", &R::NextRawOffset).nocol(),
                           Field("hasmore", &R::HasMore).nocol(), Field("lines", &R::Lines).nocol(),
                           Field("cmds", &R::Cmds).nocol());
  }
};

// New text for the front end's input field.
struct CmdLineType {
  std::string CmdLine;
  int64_t CursorPos = 0;
  static constexpr auto Fields() {
    using R = CmdLineType;
    return std::make_tuple(Field("cmdline", &R::CmdLine).nocol(), Field("cursorpos", &R::CursorPos).nocol());
  }
};

// The remote edit form.
struct RemoteEditType {
  bool RemoteEdit = false;
  std::string RemoteId;
  std::string ErrorStr;
  std::string InfoStr;
  std::string KeyStr;
  bool HasPassword = false;
  static constexpr auto Fields() {
    using R = RemoteEditType;
    return std::make_tuple(Field("remoteedit", &R::RemoteEdit).nocol(), Field("remoteid", &R::RemoteId, kOpt).nocol(),
                           Field("errorstr", &R::ErrorStr, kOpt).nocol(), Field("infostr", &R::InfoStr, kOpt).nocol(),
                           Field("keystr", &R::KeyStr, kOpt).nocol(),
                           Field("haspassword", &R::HasPassword, kOpt).nocol());
  }
};

// The remotes panel.
struct RemoteViewType {
  bool RemoteShowAll = false;
  std::string PtyRemoteId;
  std::shared_ptr<RemoteEditType> RemoteEdit;
  static constexpr auto Fields() {
    using R = RemoteViewType;
    return std::make_tuple(Field("remoteshowall", &R::RemoteShowAll, kOpt).nocol(),
                           Field("ptyremoteid", &R::PtyRemoteId, kOpt).nocol(),
                           Field("remoteedit", &R::RemoteEdit, kOpt).nocol());
  }
};

// A value of any record type with a JSON form (the runtime views of remotes), held by reference.
class AnyRecord {
 public:
  template <class T>
  explicit AnyRecord(std::shared_ptr<T> rec)
      : rec_(rec), type_(typeid(T)), write_([rec](json::Writer& w) { w.val(*rec); }) {}
  void write_json(json::Writer& w) const { write_(w); }
  // The record when it is a T; none otherwise.
  template <class T>
  std::shared_ptr<T> As() const {
    if (type_ != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(rec_);
  }

 private:
  std::shared_ptr<void> rec_;
  std::type_index type_;
  std::function<void(json::Writer&)> write_;
};

// The general update: every member optional and left out when empty, but "interactive".
struct ModelUpdate : UpdatePacket {
  std::vector<std::shared_ptr<SessionType>> Sessions;
  std::string ActiveSessionId;
  std::vector<std::shared_ptr<ScreenType>> Screens;
  std::shared_ptr<ScreenLinesType> ScreenLines;
  std::shared_ptr<LineType> Line;
  std::vector<std::shared_ptr<LineType>> Lines;
  std::shared_ptr<CmdType> Cmd;
  std::shared_ptr<CmdLineType> CmdLine;
  std::shared_ptr<InfoMsgType> Info;
  bool ClearInfo = false;
  std::vector<AnyRecord> Remotes;
  std::shared_ptr<HistoryInfoType> History;
  bool Interactive = false;
  bool Connect = false;
  std::string MainView;  // "history" or "bookmarks"
  std::vector<std::shared_ptr<BookmarkType>> Bookmarks;
  std::string SelectedBookmark;
  std::shared_ptr<sstore::HistoryViewData> HistoryViewData;
  std::shared_ptr<sstore::ClientData> ClientData;
  std::shared_ptr<RemoteViewType> RemoteView;

  // The client record, when present, becomes its cleaned copy (the AI token masked).
  void Clean() override;
  std::string UpdateType() const override { return "model"; }
  void write_json(json::Writer& w) const override;

  static constexpr auto Fields() {
    using R = ModelUpdate;
    return std::make_tuple(
        Field("sessions", &R::Sessions, kOpt).nocol(), Field("activesessionid", &R::ActiveSessionId, kOpt).nocol(),
        Field("screens", &R::Screens, kOpt).nocol(), Field("screenlines", &R::ScreenLines, kOpt).nocol(),
        Field("line", &R::Line, kOpt).nocol(), Field("lines", &R::Lines, kOpt).nocol(),
        Field("cmd", &R::Cmd, kOpt).nocol(), Field("cmdline", &R::CmdLine, kOpt).nocol(),
        Field("info", &R::Info, kOpt).nocol(), Field("clearinfo", &R::ClearInfo, kOpt).nocol(),
        Field("remotes", &R::Remotes, kOpt).nocol(), Field("history", &R::History, kOpt).nocol(),
        Field("interactive", &R::Interactive).nocol(), Field("connect", &R::Connect, kOpt).nocol(),
        Field("mainview", &R::MainView, kOpt).nocol(), Field("bookmarks", &R::Bookmarks, kOpt).nocol(),
        Field("selectedbookmark", &R::SelectedBookmark, kOpt).nocol(),
        Field("historyviewdata", &R::HistoryViewData, kOpt).nocol(),
        Field("clientdata", &R::ClientData, kOpt).nocol(), Field("remoteview", &R::RemoteView, kOpt).nocol());
  }
};

// A model update whose only member is an info message with the formatted text.
template <class... A>
std::shared_ptr<ModelUpdate> InfoMsgUpdate(std::string_view fmt, const A&... args) {
  auto u = std::make_shared<ModelUpdate>();
  u->Info = std::make_shared<InfoMsgType>();
  u->Info->InfoMsg = errs::sprintf(fmt, args...);
  return u;
}

// One session record holding only its id and the one remote instance.
std::vector<std::shared_ptr<SessionType>> MakeSessionsUpdateForRemote(std::string_view sessionId,
                                                                      std::shared_ptr<RemoteInstance> ri);

// ---- the bus ----

// The most updates a client's queue holds when none of them is terminal output: a client that
// far behind is told to read its state again instead (UpdateChan::Overflowed).
inline constexpr size_t UpdateChMaxModel = 10 * UpdateChSize;

// One client's queue of updates. It holds UpdateChSize updates; a model update that finds it full
// makes room by dropping the oldest queued output piece, and only when none is queued grows it,
// up to UpdateChMaxModel. Past that the queue ends as overflowed.
class UpdateChan {
 public:
  explicit UpdateChan(size_t capacity) : cap_(capacity) {}
  UpdateChan(const UpdateChan&) = delete;
  UpdateChan& operator=(const UpdateChan&) = delete;

  // What an offer did: how many output pieces it dropped (the offered one or a queued one), and
  // whether the offered update is queued.
  struct Offered {
    bool Queued = false;
    int Dropped = 0;
    bool Overflowed = false;  // a model update found no room: the queue has ended
    size_t Size = 0;          // updates queued after the offer
  };
  // Queues u without waiting, under the rules above. A closed queue takes nothing.
  Offered offer(const UpdatePtr& u) EXCLUDES(m_);

  // An update; nullopt once the queue is closed and empty; the context's error when it ends.
  errs::Result<std::optional<UpdatePtr>> recv(const ctx::Context& c) EXCLUDES(m_);
  // Receives without waiting; nullopt when nothing is queued (closed tells whether it is over).
  std::optional<UpdatePtr> try_recv(bool* closed = nullptr) EXCLUDES(m_);
  // Ends the queue: its reader takes what is queued and then sees the end.
  void close() EXCLUDES(m_);
  // While muted, offers take nothing and count no drop: the client has no connection that may
  // receive updates, so they would be lost anyway, and its reader is not woken for each.
  void SetMuted(bool muted) EXCLUDES(m_);
  bool Muted() const EXCLUDES(m_);
  bool closed() const EXCLUDES(m_);
  // The queue ended because a model update found no room: what is queued was dropped, and the
  // client must read its state again.
  bool Overflowed() const EXCLUDES(m_);
  size_t size() const EXCLUDES(m_);
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable tsa::Mutex m_;
  std::condition_variable_any cv_;
  std::deque<UpdatePtr> q_ GUARDED_BY(m_);
  bool closed_ GUARDED_BY(m_) = false;
  bool overflowed_ GUARDED_BY(m_) = false;
  bool muted_ GUARDED_BY(m_) = false;
};

struct UpdateChannel {
  std::string ScreenId;  // the screen the client watches
  std::string ClientId;
  std::shared_ptr<UpdateChan> Ch;
  // Output dropped in the current burst, not logged yet, and when the burst began.
  int64_t Dropped = 0;
  std::chrono::steady_clock::time_point DroppedSince;
  // True when screenId is empty or the watched screen.
  bool Match(std::string_view screenId) const { return screenId.empty() || screenId == ScreenId; }
};

class UpdateBus {
 public:
  // The client's new queue of UpdateChSize; an older queue of the client is closed (its reader
  // sees the end) and replaced.
  std::shared_ptr<UpdateChan> RegisterChannel(const std::string& clientId, const std::string& screenId) EXCLUDES(Lock);
  // Closes and forgets the client's queue, if it has one.
  void UnregisterChannel(const std::string& clientId) EXCLUDES(Lock);
  // Cleans the update and offers it to every client's queue without waiting (UpdateChan::offer).
  // Dropped output is logged once per burst, with the count, when the burst ends (the client has
  // caught up to a half-empty queue, or goes away) or has lasted ten seconds. A client whose queue overflows is
  // unregistered: its reader sees the end and UpdateChan::Overflowed. No update, nothing happens.
  void SendUpdate(const UpdatePtr& update) EXCLUDES(Lock);
  // The same, for the clients watching screenId only (every client when it is empty).
  void SendScreenUpdate(std::string_view screenId, const UpdatePtr& update) EXCLUDES(Lock);

  // Leaf lock: nothing else is taken while it is held but the queues' own locks.
  tsa::Mutex Lock;
  std::map<std::string, UpdateChannel> Channels GUARDED_BY(Lock);

 private:
  void send(std::string_view screenId, const UpdatePtr& update) EXCLUDES(Lock);
  // Logs the drops of uch's current burst, if any, and starts a new one.
  static void logDropped_nolock(UpdateChannel& uch);
};

std::unique_ptr<UpdateBus> MakeUpdateBus();

// The one process-wide bus, made on first use and never replaced.
UpdateBus& MainBus();

}  // namespace sstore
