// The records of the store: the client, remotes and references to them, remote instances,
// stored shell states, daily activity, sessions, screens, lines, commands, history items,
// bookmarks, the web-share queue entry and AI chat messages.
//
// Each record has one field table (platform/fields) that gives its JSON form (keys in field
// order, omit-when-empty members) and its row form (columns, how each is stored). Lists and maps
// without the omit mark are optionals: an absent one is written as null, an empty one as [] or
// {}. Records held by reference are shared pointers (absent: null, or left out when marked
// omit); records held by value are always written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/errs/errs.h"
#include "platform/fields/fields.h"
#include "platform/json/json.h"
#include "platform/sqldb/value.h"
#include "tarnshell/pkg/packet/packet.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"

struct evp_pkey_st;

// Run output: each element is an agent packet, written as its own JSON object and read back by
// its "type" member. An element whose type the registry does not know is left out: it cannot be
// held as a packet, and the rest of the command stays readable.
namespace fields {
template <>
struct FieldCodec<std::vector<packet::PacketPtr>> {
  static bool empty(const std::vector<packet::PacketPtr>& v) { return v.empty(); }
  static void write(json::Writer& w, const std::vector<packet::PacketPtr>& v);
  static errs::Error read(const boost::json::value& v, std::vector<packet::PacketPtr>& out, std::string_view key);
};
}  // namespace fields

namespace sstore {

using fields::Column;
using fields::Field;
using fields::kBytes;
using fields::kFlatten;
using fields::kNoneWhenEmpty;
using fields::kNullable;
using fields::kOpt;
using fields::kReadOnly;
using fields::kSecret;

// Every record of this package with a field table writes and reads its JSON form through it
// (found by json::Writer and json::Decode through argument-dependent lookup).
template <fields::HasFields T>
void write_json(json::Writer& w, const T& rec) {
  fields::WriteFields(w, rec);
}
template <fields::HasFields T>
errs::Error read_json(const boost::json::object& o, T& rec) {
  return fields::ReadFields(o, rec);
}

// The JSON text of a record (Wire mode); empty text when it cannot be written.
template <class T>
std::string ToJson(const T& rec) {
  json::Writer w;
  w.val(rec);
  if (w.error()) return {};
  return w.take();
}

// ---- value sets ----

inline constexpr const char* ConnectModeStartup = "startup";
inline constexpr const char* ConnectModeAuto = "auto";
inline constexpr const char* ConnectModeManual = "manual";

inline constexpr const char* RemoteTypeSsh = "ssh";

inline constexpr const char* SSHAuthKeyPassword = "key+password";
inline constexpr const char* SSHAuthKey = "key";
inline constexpr const char* SSHAuthPassword = "password";
inline constexpr const char* SSHAuthNone = "none";

inline constexpr const char* CmdStoreTypeScreen = "screen";
inline constexpr const char* CmdStoreTypeSession = "session";

inline constexpr const char* LineTypeCmd = "cmd";
inline constexpr const char* LineTypeText = "text";
inline constexpr const char* LineTypeOpenAI = "openai";

inline constexpr const char* CmdStatusRunning = "running";
inline constexpr const char* CmdStatusDetached = "detached";
inline constexpr const char* CmdStatusDone = "done";
inline constexpr const char* CmdStatusError = "error";
inline constexpr const char* CmdStatusHangup = "hangup";

inline constexpr const char* ScreenFocusInput = "input";
inline constexpr const char* ScreenFocusCmd = "cmd";

inline constexpr const char* ShareModeLocal = "local";
inline constexpr const char* ShareModeWeb = "web";

inline constexpr const char* LineRendererOpenAI = "openai";

inline constexpr int64_t LineNoHeight = -1;
inline constexpr int64_t MaxLineStateSize = 4096;
inline constexpr int64_t MaxTzNameLen = 50;

// "^\*?[a-zA-Z0-9_-]+$": an instance name, "*" first for the session-wide instance.
inline constexpr const char* RemoteNameRePattern = "^\\*?[a-zA-Z0-9_-]+$";
bool MatchRemoteName(std::string_view name);

// The part of a shell state the front end shows: "cwd", "VIRTUAL_ENV" and "PINDLEVAR_*".
using FeStateType = std::map<std::string, std::string>;

// ---- client ----

struct ClientWinSizeType {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Top = 0;
  int64_t Left = 0;
  bool FullScreen = false;
  static constexpr auto Fields() {
    using R = ClientWinSizeType;
    return std::make_tuple(Field("width", &R::Width), Field("height", &R::Height), Field("top", &R::Top),
                           Field("left", &R::Left), Field("fullscreen", &R::FullScreen, kOpt));
  }
  bool operator==(const ClientWinSizeType&) const = default;
};

struct ClientOptsType {
  bool NoTelemetry = false;
  int64_t AcceptedTos = 0;
  static constexpr auto Fields() {
    using R = ClientOptsType;
    return std::make_tuple(Field("notelemetry", &R::NoTelemetry, kOpt), Field("acceptedtos", &R::AcceptedTos, kOpt));
  }
  bool operator==(const ClientOptsType&) const = default;
};

struct FeOptsType {
  int64_t TermFontSize = 0;
  static constexpr auto Fields() { return std::make_tuple(Field("termfontsize", &FeOptsType::TermFontSize, kOpt)); }
  bool operator==(const FeOptsType&) const = default;
};

// Options of the AI service, held by the client and by each remote. APIToken is a secret.
struct OpenAIOptsType {
  std::string Model;
  std::string APIToken;
  int64_t MaxTokens = 0;
  int64_t MaxChoices = 0;
  static constexpr auto Fields() {
    using R = OpenAIOptsType;
    return std::make_tuple(Field("model", &R::Model), Field("apitoken", &R::APIToken, kSecret),
                           Field("maxtokens", &R::MaxTokens, kOpt), Field("maxchoices", &R::MaxChoices, kOpt));
  }
  bool operator==(const OpenAIOptsType&) const = default;
};

// The one row of table client (row form: its field table, marker UseDBMap).
struct ClientData {
  std::string ClientId;
  std::string UserId;
  fields::Bytes UserPrivateKeyBytes;  // SEC 1 DER of the P-384 private key
  fields::Bytes UserPublicKeyBytes;   // PKIX DER of the public key
  std::shared_ptr<evp_pkey_st> UserPrivateKey;  // parsed when the record is ensured; no form
  std::shared_ptr<evp_pkey_st> UserPublicKey;
  std::string ActiveSessionId;
  ClientWinSizeType WinSize;
  ClientOptsType ClientOpts;
  FeOptsType FeOpts;
  std::string CmdStoreType;
  int64_t DBVersion = 0;
  std::shared_ptr<OpenAIOptsType> OpenAIOpts;  // none until an AI option was set

  void UseDBMap() {}
  static constexpr auto Fields() {
    using R = ClientData;
    return std::make_tuple(Field("clientid", &R::ClientId), Field("userid", &R::UserId),
                           Column("userprivatekeybytes", &R::UserPrivateKeyBytes),
                           Column("userpublickeybytes", &R::UserPublicKeyBytes),
                           Field("activesessionid", &R::ActiveSessionId), Field("winsize", &R::WinSize),
                           Field("clientopts", &R::ClientOpts), Field("feopts", &R::FeOpts),
                           Field("cmdstoretype", &R::CmdStoreType), Field("dbversion", &R::DBVersion).nocol(),
                           Field("openaiopts", &R::OpenAIOpts, kOpt | kNoneWhenEmpty));
  }
};

// A copy safe to send to the front end: the AI token shown as "--apitoken--" (empty stays
// empty), and no private key. The record given is not changed. None for none.
std::shared_ptr<ClientData> Clean(const ClientData* cdata);
inline std::shared_ptr<ClientData> Clean(const std::shared_ptr<ClientData>& cdata) { return Clean(cdata.get()); }

// ---- remotes ----

// The store's form of a remote's ssh settings. SSHPassword is a secret.
struct SSHOpts {
  bool Local = false;
  bool IsSudo = false;
  std::string SSHHost;
  std::string SSHUser;
  std::string SSHOptsStr;
  std::string SSHIdentity;
  int64_t SSHPort = 0;
  std::string SSHPassword;

  // "key+password", "key", "password" or "none".
  std::string GetAuthType() const;

  static constexpr auto Fields() {
    using R = SSHOpts;
    return std::make_tuple(Field("local", &R::Local, kOpt), Field("issudo", &R::IsSudo, kOpt),
                           Field("sshhost", &R::SSHHost), Field("sshuser", &R::SSHUser),
                           Field("sshopts", &R::SSHOptsStr, kOpt), Field("sshidentity", &R::SSHIdentity, kOpt),
                           Field("sshport", &R::SSHPort, kOpt), Field("sshpassword", &R::SSHPassword, kOpt | kSecret));
  }
  bool operator==(const SSHOpts&) const = default;
};

struct RemoteOptsType {
  std::string Color;
  static constexpr auto Fields() { return std::make_tuple(Field("color", &RemoteOptsType::Color)); }
  bool operator==(const RemoteOptsType&) const = default;
};

// One stored connection target, table remote.
struct RemoteType {
  std::string RemoteId;
  std::string RemoteType;  // "ssh"
  std::string RemoteAlias;
  std::string RemoteCanonicalName;
  std::shared_ptr<RemoteOptsType> RemoteOpts;
  int64_t LastConnectTs = 0;
  int64_t RemoteIdx = 0;
  bool Archived = false;
  bool Local = false;
  std::string RemoteUser;
  std::string RemoteHost;
  std::string ConnectMode;
  bool AutoInstall = false;
  std::shared_ptr<sstore::SSHOpts> SSHOpts;
  std::optional<std::map<std::string, std::string>> StateVars;
  std::shared_ptr<OpenAIOptsType> OpenAIOpts;

  // RemoteAlias when set, else RemoteCanonicalName.
  std::string GetName() const;

  static constexpr auto Fields() {
    using R = sstore::RemoteType;
    return std::make_tuple(Field("remoteid", &R::RemoteId), Field("remotetype", &R::RemoteType),
                           Field("remotealias", &R::RemoteAlias), Field("remotecanonicalname", &R::RemoteCanonicalName),
                           Field("remoteopts", &R::RemoteOpts), Field("lastconnectts", &R::LastConnectTs),
                           Field("remoteidx", &R::RemoteIdx), Field("archived", &R::Archived), Field("local", &R::Local),
                           Field("remoteuser", &R::RemoteUser), Field("remotehost", &R::RemoteHost),
                           Field("connectmode", &R::ConnectMode), Field("autoinstall", &R::AutoInstall),
                           Field("sshopts", &R::SSHOpts), Field("statevars", &R::StateVars),
                           Field("openaiopts", &R::OpenAIOpts, kOpt));
  }

  sqldb::Row ToMap() const { return *dbutil::ToDBMap(*this, false); }
  bool FromMap(const sqldb::Row& m) {
    // Columns that do not decode keep their defaults; readers that must fail call FromMapChecked.
    (void)dbutil::FromDBMap(*this, m);
    return true;
  }
  errs::Error FromMapChecked(const sqldb::Row& m) { return dbutil::FromDBMap(*this, m); }
};

// True when the remote has ssh options and they say sudo.
bool IsSudo(const RemoteType* r);

// How a screen, a command or a history item refers to a remote; stored flattened into three
// columns of the holding row (<prefix>ownerid, <prefix>id, <prefix>name).
struct RemotePtrType {
  std::string OwnerId;
  std::string RemoteId;
  std::string Name;

  // Name begins with "*".
  bool IsSessionScope() const;
  // The first of: "invalid ownerid format: %v", "invalid remoteid format: %v", "invalid remote
  // name"; empty fields pass.
  errs::Error Validate() const;
  // "", id, "@owner:id", "id:name" or "@owner:id:name".
  std::string MakeFullRemoteRef() const;

  static constexpr auto Fields() {
    using R = RemotePtrType;
    return std::make_tuple(Field("ownerid", &R::OwnerId), Field("remoteid", &R::RemoteId).col("id"),
                           Field("name", &R::Name));
  }
  bool operator==(const RemotePtrType&) const = default;
};

// The display text of a remote reference: "@owner:" base ":name" as set; the base alone for none.
std::string GetDisplayName(const RemotePtrType* rptr, std::string_view baseDisplayName);

// The name of a stored shell state: a base and the diffs applied to it. Its members carry no JSON
// keys of their own. Stored flattened (<prefix>basehash, <prefix>diffhasharr).
struct ShellStatePtr {
  std::string BaseHash;
  std::optional<std::vector<std::string>> DiffHashArr;

  bool IsEmpty() const { return BaseHash.empty(); }

  static constexpr auto Fields() {
    using R = ShellStatePtr;
    return std::make_tuple(Field("BaseHash", &R::BaseHash).col("basehash"),
                           Field("DiffHashArr", &R::DiffHashArr).col("diffhasharr"));
  }
  bool operator==(const ShellStatePtr&) const = default;
};

// True when the reference is absent or has no base.
inline bool IsEmpty(const ShellStatePtr* p) { return p == nullptr || p->IsEmpty(); }

// The front-end state and shell-state pointer of one remote within a session (screen id "") or
// a screen, table remote_instance.
struct RemoteInstance {
  std::string RIId;
  std::string Name;
  std::string SessionId;
  std::string ScreenId;
  std::string RemoteOwnerId;
  std::string RemoteId;
  std::optional<FeStateType> FeState;
  std::string StateBaseHash;
  std::optional<std::vector<std::string>> StateDiffHashArr;
  bool Remove = false;

  static constexpr auto Fields() {
    using R = RemoteInstance;
    return std::make_tuple(Field("riid", &R::RIId), Field("name", &R::Name), Field("sessionid", &R::SessionId),
                           Field("screenid", &R::ScreenId), Field("remoteownerid", &R::RemoteOwnerId),
                           Field("remoteid", &R::RemoteId), Field("festate", &R::FeState),
                           Column("statebasehash", &R::StateBaseHash), Column("statediffhasharr", &R::StateDiffHashArr),
                           Field("remove", &R::Remove, kOpt).nocol());
  }

  sqldb::Row ToMap() const { return *dbutil::ToDBMap(*this, false); }
  bool FromMap(const sqldb::Row& m) {
    // Columns that do not decode keep their defaults; readers that must fail call FromMapChecked.
    (void)dbutil::FromDBMap(*this, m);
    return true;
  }
};

// A stored full shell state, table state_base. No JSON form.
struct StateBase {
  std::string BaseHash;
  std::string Version;
  int64_t Ts = 0;
  fields::Bytes Data;  // the packed state

  static constexpr auto Fields() {
    using R = StateBase;
    return std::make_tuple(Column("basehash", &R::BaseHash), Column("version", &R::Version), Column("ts", &R::Ts),
                           Column("data", &R::Data));
  }
};

// A stored shell-state diff, table state_diff. No JSON form.
struct StateDiff {
  std::string DiffHash;
  int64_t Ts = 0;
  std::string BaseHash;
  std::optional<std::vector<std::string>> DiffHashArr;  // the diffs before this one on the base
  fields::Bytes Data;                                   // the packed diff

  static constexpr auto Fields() {
    using R = StateDiff;
    return std::make_tuple(Column("diffhash", &R::DiffHash), Column("ts", &R::Ts), Column("basehash", &R::BaseHash),
                           Column("diffhasharr", &R::DiffHashArr), Column("data", &R::Data));
  }

  sqldb::Row ToMap() const { return *dbutil::ToDBMap(*this, false); }
  bool FromMap(const sqldb::Row& m) {
    // Columns that do not decode keep their defaults; readers that must fail call FromMapChecked.
    (void)dbutil::FromDBMap(*this, m);
    return true;
  }
};

// The front-end state of a shell state: "cwd" (always), "VIRTUAL_ENV" when exported and not
// empty, and every exported variable whose name begins "PINDLEVAR_". None for none.
std::optional<FeStateType> FeStateFromShellState(const packet::ShellState* state);

// ---- daily activity ----

struct TelemetryData {
  int64_t NumCommands = 0;
  int64_t ActiveMinutes = 0;
  int64_t FgMinutes = 0;
  int64_t OpenMinutes = 0;
  int64_t ClickShared = 0;
  int64_t HistoryView = 0;
  int64_t BookmarksView = 0;
  int64_t NumConns = 0;
  int64_t WebShareLimit = 0;

  // The column value: the JSON text of the counters.
  sqldb::Value DBValue() const;
  // Text or bytes (empty as "{}"); the decode error, or "cannot scan '%T' into '%T'".
  errs::Error DBScan(const sqldb::Value& v);

  static constexpr auto Fields() {
    using R = TelemetryData;
    return std::make_tuple(Field("numcommands", &R::NumCommands), Field("activeminutes", &R::ActiveMinutes),
                           Field("fgminutes", &R::FgMinutes), Field("openminutes", &R::OpenMinutes),
                           Field("clickshared", &R::ClickShared, kOpt), Field("historyview", &R::HistoryView, kOpt),
                           Field("bookmarksview", &R::BookmarksView, kOpt), Field("numconns", &R::NumConns),
                           Field("websharelimit", &R::WebShareLimit, kOpt));
  }
  bool operator==(const TelemetryData&) const = default;
};

// One day's usage counters, table activity (row form: scanned by column).
struct ActivityType {
  std::string Day;  // YYYY-MM-DD, local time
  bool Uploaded = false;
  TelemetryData TData;
  std::string TzName;
  int64_t TzOffset = 0;  // seconds east of UTC
  std::string ClientVersion;
  std::string ClientArch;
  std::string BuildTime;
  std::string OSRelease;

  static constexpr auto Fields() {
    using R = ActivityType;
    return std::make_tuple(Field("day", &R::Day), Column("uploaded", &R::Uploaded), Field("tdata", &R::TData),
                           Field("tzname", &R::TzName), Field("tzoffset", &R::TzOffset),
                           Field("clientversion", &R::ClientVersion), Field("clientarch", &R::ClientArch),
                           Field("buildtime", &R::BuildTime), Field("osrelease", &R::OSRelease));
  }
};

// ---- sessions and screens ----

// One session (workspace), table session (row form: scanned by column).
struct SessionType {
  std::string SessionId;
  std::string Name;
  int64_t SessionIdx = 0;
  std::string ActiveScreenId;
  std::string ShareMode;
  int64_t NotifyNum = 0;
  bool Archived = false;
  int64_t ArchivedTs = 0;
  std::optional<std::vector<std::shared_ptr<RemoteInstance>>> Remotes;
  bool Remove = false;
  bool Full = false;

  static constexpr auto Fields() {
    using R = SessionType;
    return std::make_tuple(Field("sessionid", &R::SessionId), Field("name", &R::Name),
                           Field("sessionidx", &R::SessionIdx), Field("activescreenid", &R::ActiveScreenId),
                           Field("sharemode", &R::ShareMode), Field("notifynum", &R::NotifyNum),
                           Field("archived", &R::Archived, kOpt), Field("archivedts", &R::ArchivedTs, kOpt),
                           Field("remotes", &R::Remotes).nocol(), Field("remove", &R::Remove, kOpt).nocol(),
                           Field("full", &R::Full, kOpt).nocol());
  }
};

struct ScreenOptsType {
  std::string TabColor;
  std::string TabIcon;
  std::string PTerm;
  static constexpr auto Fields() {
    using R = ScreenOptsType;
    return std::make_tuple(Field("tabcolor", &R::TabColor, kOpt), Field("tabicon", &R::TabIcon, kOpt),
                           Field("pterm", &R::PTerm, kOpt));
  }
  bool operator==(const ScreenOptsType&) const = default;
};

struct ScreenAnchorType {
  int64_t AnchorLine = 0;
  int64_t AnchorOffset = 0;
  static constexpr auto Fields() {
    using R = ScreenAnchorType;
    return std::make_tuple(Field("anchorline", &R::AnchorLine, kOpt), Field("anchoroffset", &R::AnchorOffset, kOpt));
  }
  bool operator==(const ScreenAnchorType&) const = default;
};

struct ScreenWebShareOpts {
  std::string ShareName;
  std::string ViewKey;
  static constexpr auto Fields() {
    using R = ScreenWebShareOpts;
    return std::make_tuple(Field("sharename", &R::ShareName), Field("viewkey", &R::ViewKey));
  }
  bool operator==(const ScreenWebShareOpts&) const = default;
};

// One screen (tab), table screen.
struct ScreenType {
  std::string SessionId;
  std::string ScreenId;
  std::string Name;
  int64_t ScreenIdx = 0;
  ScreenOptsType ScreenOpts;
  std::string OwnerId;
  std::string ShareMode;
  std::shared_ptr<ScreenWebShareOpts> WebShareOpts;
  RemotePtrType CurRemote;
  int64_t NextLineNum = 0;
  int64_t SelectedLine = 0;
  ScreenAnchorType Anchor;
  std::string FocusType;
  bool Archived = false;
  int64_t ArchivedTs = 0;
  bool Full = false;
  bool Remove = false;

  static constexpr auto Fields() {
    using R = ScreenType;
    return std::make_tuple(Field("sessionid", &R::SessionId), Field("screenid", &R::ScreenId), Field("name", &R::Name),
                           Field("screenidx", &R::ScreenIdx), Field("screenopts", &R::ScreenOpts),
                           Field("ownerid", &R::OwnerId), Field("sharemode", &R::ShareMode),
                           Field("webshareopts", &R::WebShareOpts, kOpt | kNullable),
                           Field("curremote", &R::CurRemote, kFlatten), Field("nextlinenum", &R::NextLineNum),
                           Field("selectedline", &R::SelectedLine), Field("anchor", &R::Anchor),
                           Field("focustype", &R::FocusType), Field("archived", &R::Archived, kOpt),
                           Field("archivedts", &R::ArchivedTs, kOpt), Field("full", &R::Full, kOpt).nocol(),
                           Field("remove", &R::Remove, kOpt).nocol());
  }

  sqldb::Row ToMap() const { return *dbutil::ToDBMap(*this, false); }
  bool FromMap(const sqldb::Row& m) {
    // Columns that do not decode keep their defaults; readers that must fail call FromMapChecked.
    (void)dbutil::FromDBMap(*this, m);
    return true;
  }
};

// ---- lines and commands ----

// One line of a screen, table line (row form: its field table, marker UseDBMap).
struct LineType {
  std::string ScreenId;
  std::string UserId;
  std::string LineId;
  int64_t Ts = 0;
  int64_t LineNum = 0;
  bool LineNumTemp = false;
  bool LineLocal = false;
  std::string LineType;  // "cmd", "text" or "openai"
  std::optional<std::map<std::string, boost::json::value>> LineState;
  std::string Renderer;
  std::string Text;
  bool Ephemeral = false;
  int64_t ContentHeight = 0;
  bool Star = false;
  bool Archived = false;
  bool Remove = false;

  void UseDBMap() {}
  static constexpr auto Fields() {
    using R = sstore::LineType;
    return std::make_tuple(Field("screenid", &R::ScreenId), Field("userid", &R::UserId), Field("lineid", &R::LineId),
                           Field("ts", &R::Ts), Field("linenum", &R::LineNum),
                           Field("linenumtemp", &R::LineNumTemp, kOpt), Field("linelocal", &R::LineLocal),
                           Field("linetype", &R::LineType), Field("linestate", &R::LineState),
                           Field("renderer", &R::Renderer, kOpt), Field("text", &R::Text, kOpt),
                           Field("ephemeral", &R::Ephemeral, kOpt), Field("contentheight", &R::ContentHeight, kOpt),
                           Field("star", &R::Star, kOpt), Field("archived", &R::Archived, kOpt),
                           Field("remove", &R::Remove, kOpt).nocol());
  }
};

// The store's terminal options of a command (the agent protocol has its own record).
struct TermOpts {
  int64_t Rows = 0;
  int64_t Cols = 0;
  bool FlexRows = false;
  int64_t MaxPtySize = 0;

  sqldb::Value DBValue() const;
  errs::Error DBScan(const sqldb::Value& v);

  static constexpr auto Fields() {
    using R = sstore::TermOpts;
    return std::make_tuple(Field("rows", &R::Rows), Field("cols", &R::Cols), Field("flexrows", &R::FlexRows, kOpt),
                           Field("maxptysize", &R::MaxPtySize, kOpt));
  }
  bool operator==(const TermOpts&) const = default;
};

// The command of a command line (or of an AI line), table cmd.
struct CmdType {
  std::string ScreenId;
  std::string LineId;
  RemotePtrType Remote;
  std::string CmdStr;
  std::string RawCmdStr;
  std::optional<FeStateType> FeState;
  ShellStatePtr StatePtr;
  sstore::TermOpts TermOpts;
  sstore::TermOpts OrigTermOpts;
  std::string Status;
  int64_t CmdPid = 0;
  int64_t RemotePid = 0;
  int64_t DoneTs = 0;
  int64_t ExitCode = 0;
  int64_t DurationMs = 0;
  std::vector<packet::PacketPtr> RunOut;  // agent packets (in practice "cmderror")
  bool RtnState = false;
  ShellStatePtr RtnStatePtr;
  bool Remove = false;

  // Status is "running" or "detached".
  bool IsRunning() const;

  static constexpr auto Fields() {
    using R = CmdType;
    return std::make_tuple(Field("screenid", &R::ScreenId), Field("lineid", &R::LineId),
                           Field("remote", &R::Remote, kFlatten), Field("cmdstr", &R::CmdStr),
                           Field("rawcmdstr", &R::RawCmdStr), Field("festate", &R::FeState),
                           Field("state", &R::StatePtr, kFlatten), Field("termopts", &R::TermOpts),
                           Field("origtermopts", &R::OrigTermOpts), Field("status", &R::Status),
                           Field("cmdpid", &R::CmdPid), Field("remotepid", &R::RemotePid), Field("donets", &R::DoneTs),
                           Field("exitcode", &R::ExitCode), Field("durationms", &R::DurationMs),
                           Field("runout", &R::RunOut, kOpt), Field("rtnstate", &R::RtnState, kOpt),
                           Field("rtnstateptr", &R::RtnStatePtr, kFlatten).col("rtn"),
                           Field("remove", &R::Remove, kOpt).nocol());
  }

  sqldb::Row ToMap() const { return *dbutil::ToDBMap(*this, false); }
  bool FromMap(const sqldb::Row& m) {
    // Columns that do not decode keep their defaults; readers that must fail call FromMapChecked.
    (void)dbutil::FromDBMap(*this, m);
    return true;
  }
};

// True when the command runs ("running" or "detached").
inline bool IsRunning(const CmdType* c) { return c != nullptr && c->IsRunning(); }

// ---- history and bookmarks ----

// One entry of the command history, table history.
struct HistoryItemType {
  std::string HistoryId;
  int64_t Ts = 0;
  std::string UserId;
  std::string SessionId;
  std::string ScreenId;
  std::string LineId;
  bool HadError = false;
  std::string CmdStr;
  RemotePtrType Remote;
  bool IsMetaCmd = false;
  bool Incognito = false;
  bool Remove = false;
  std::string HistoryNum;  // the history query's result column
  int64_t LineNum = 0;

  static constexpr auto Fields() {
    using R = HistoryItemType;
    return std::make_tuple(Field("historyid", &R::HistoryId), Field("ts", &R::Ts), Field("userid", &R::UserId),
                           Field("sessionid", &R::SessionId), Field("screenid", &R::ScreenId),
                           Field("lineid", &R::LineId), Field("haderror", &R::HadError), Field("cmdstr", &R::CmdStr),
                           Field("remote", &R::Remote, kFlatten), Field("ismetacmd", &R::IsMetaCmd),
                           Field("incognito", &R::Incognito, kOpt), Field("remove", &R::Remove).nocol(),
                           Field("historynum", &R::HistoryNum, kReadOnly), Field("linenum", &R::LineNum));
  }

  sqldb::Row ToMap() const { return *dbutil::ToDBMap(*this, false); }
  bool FromMap(const sqldb::Row& m) {
    // Columns that do not decode keep their defaults; readers that must fail call FromMapChecked.
    (void)dbutil::FromDBMap(*this, m);
    return true;
  }
};

// One bookmarked command, table bookmark.
struct BookmarkType {
  std::string BookmarkId;
  int64_t CreatedTs = 0;
  std::string CmdStr;
  std::string Alias;
  std::optional<std::vector<std::string>> Tags;
  std::string Description;
  int64_t OrderIdx = 0;  // filled from bookmark_order by the bookmark queries
  bool Remove = false;

  std::string GetSimpleKey() const { return BookmarkId; }

  static constexpr auto Fields() {
    using R = BookmarkType;
    return std::make_tuple(Field("bookmarkid", &R::BookmarkId), Field("createdts", &R::CreatedTs),
                           Field("cmdstr", &R::CmdStr), Field("alias", &R::Alias, kOpt), Field("tags", &R::Tags),
                           Field("description", &R::Description), Field("orderidx", &R::OrderIdx).nocol(),
                           Field("remove", &R::Remove, kOpt).nocol());
  }

  sqldb::Row ToMap() const { return *dbutil::ToDBMap(*this, false); }
  bool FromMap(const sqldb::Row& m) {
    // Columns that do not decode keep their defaults; readers that must fail call FromMapChecked.
    (void)dbutil::FromDBMap(*this, m);
    return true;
  }
};

// ---- what the front end receives of a screen, and the web-share queue ----

// The lines of one screen as sent (row form: its field table; only the screen id is a column).
struct ScreenLinesType {
  std::string ScreenId;
  std::optional<std::vector<std::shared_ptr<LineType>>> Lines;
  std::optional<std::vector<std::shared_ptr<CmdType>>> Cmds;

  void UseDBMap() {}
  static constexpr auto Fields() {
    using R = ScreenLinesType;
    return std::make_tuple(Field("screenid", &R::ScreenId), Field("lines", &R::Lines).nocol(),
                           Field("cmds", &R::Cmds).nocol());
  }
};

// One queued change of a web-shared screen, table screenupdate.
struct ScreenUpdateType {
  int64_t UpdateId = 0;
  std::string ScreenId;
  std::string LineId;  // empty for a change of the whole screen
  std::string UpdateType;
  int64_t UpdateTs = 0;

  void UseDBMap() {}
  static constexpr auto Fields() {
    using R = ScreenUpdateType;
    return std::make_tuple(Field("updateid", &R::UpdateId), Field("screenid", &R::ScreenId),
                           Field("lineid", &R::LineId), Field("updatetype", &R::UpdateType),
                           Field("updatets", &R::UpdateTs));
  }
};

// One chat message for the AI client. No table.
struct OpenAIPromptMessageType {
  std::string Role;
  std::string Content;
  std::string Name;
  static constexpr auto Fields() {
    using R = OpenAIPromptMessageType;
    return std::make_tuple(Field("role", &R::Role).nocol(), Field("content", &R::Content).nocol(),
                           Field("name", &R::Name, kOpt).nocol());
  }
  bool operator==(const OpenAIPromptMessageType&) const = default;
};

}  // namespace sstore
