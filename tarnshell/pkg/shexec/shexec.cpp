/*
 * Builds the bash command that runs a script locally or through ssh, maps a host's uname to a
 * platform, and sends a run packet with its input data. For ssh, the user's option text is split
 * into shell words, checked to hold only plain text and quoted again before it joins the line
 * given to bash -c. The platform mapping and the packet sending are independent of that path and
 * keep no state between calls.
 */
#include "tarnshell/pkg/shexec/shexec.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/b64/b64.h"
#include "platform/bashsyn/expand.h"
#include "platform/bashsyn/parse.h"
#include "platform/shquote/shquote.h"

namespace shexec {

namespace {

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  // The cast matters where char is signed: tolower is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first part of a word that is not plain text, or "" when there is none.
std::string_view disallowedPart(const std::vector<bashsyn::WordPart>& parts) {
  // Double quotes can hold expansions, so their parts are searched too: "a$B" reports a variable
  // expansion. The returned view points at a string literal and so outlives the parts.
  for (const auto& p : parts) {
    switch (p.kind) {
      case bashsyn::PartKind::Lit:
      case bashsyn::PartKind::SglQuoted:
        break;
      case bashsyn::PartKind::DblQuoted:
        if (auto d = disallowedPart(p.parts); !d.empty()) return d;
        break;
      case bashsyn::PartKind::ParamExp:
        return "variable expansion";
      case bashsyn::PartKind::CmdSubst:
        return "command substitution";
      case bashsyn::PartKind::ArithmExp:
        return "arithmetic expansion";
      case bashsyn::PartKind::ProcSubst:
        return "process substitution";
      case bashsyn::PartKind::ExtGlob:
        return "extended glob";
    }
  }
  return "";
}

std::string homeDir() {
  if (const char* h = ::getenv("HOME"); h && *h) return h;
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  // A missing entry also returns 0, with res left null, so both are tested. The entry's strings
  // live in buf, and the returned std::string copies the path before buf is freed.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return res->pw_dir;
  return "/";
}

}  // namespace

errs::Result<std::string> QuoteSSHOptsStr(std::string_view optsStr) {
  auto words = bashsyn::SplitWords(optsStr);
  if (!words.ok()) return errs::errorf("invalid ssh options %q: %v", optsStr, words.error());
  std::string out;
  for (const auto& w : *words) {
    // Must come before the expansion: once only literal and quoted text is left, the default
    // settings have no variables or commands to deal with.
    if (auto d = disallowedPart(w.parts); !d.empty())
      return errs::errorf("invalid ssh options %q: %s is not allowed", optsStr, d);
    auto val = bashsyn::ExpandWord(bashsyn::ExpandConfig{}, w);
    if (!val.ok()) return errs::errorf("invalid ssh options %q: %v", optsStr, val.error());
    std::string quoted;
    // A tilde that bash would expand (unquoted, at the start) stays outside the quotes.
    const std::string& v = *val;
    if (!w.parts.empty() && w.parts[0].kind == bashsyn::PartKind::Lit && !w.parts[0].text.empty() &&
        w.parts[0].text[0] == '~') {
      // Without a slash, find gives npos and substr takes the whole literal as the prefix.
      size_t slash = w.parts[0].text.find('/');
      std::string_view prefix = std::string_view(w.parts[0].text).substr(0, slash);
      // The range starts after the tilde. A bare "~" leaves it empty, and all_of is true for an
      // empty range.
      bool plainUser = std::all_of(prefix.begin() + 1, prefix.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
      });
      if (plainUser && v.compare(0, prefix.size(), prefix) == 0) {
        quoted = std::string(prefix);
        if (v.size() > prefix.size()) quoted += shquote::Quote(std::string_view(v).substr(prefix.size()));
      }
    }
    // Still empty when the tilde branch did not apply; the whole value is then quoted as one word.
    if (quoted.empty()) quoted = shquote::Quote(v);
    if (!out.empty()) out += ' ';
    out += quoted;
  }
  return out;
}

errs::Result<std::string> MakeSSHCommandLine(const SSHOpts& opts, std::string_view cmdStr) {
  std::string cmd = trimSpace(cmdStr);
  // Without a host the command goes back unquoted, for bash to run as script text. The other
  // options are not looked at, so a bad option string fails only when a host is set.
  if (opts.SSHHost.empty()) return cmd;
  std::vector<std::string> parts;
  if (!opts.SSHIdentity.empty()) parts.push_back("-i " + shquote::Quote(opts.SSHIdentity));
  if (!opts.SSHUser.empty()) parts.push_back("-l " + shquote::Quote(opts.SSHUser));
  // Port 0 means not given, which leaves the choice to ssh.
  if (opts.SSHPort != 0) parts.push_back(errs::sprintf("-p %d", opts.SSHPort));
  if (opts.SSHErrorsToTty) parts.push_back("-E /dev/tty");
  if (opts.BatchMode) parts.push_back("-o 'BatchMode=yes'");
  std::string joined;
  for (const auto& p : parts) {
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  auto extra = QuoteSSHOptsStr(opts.SSHOptsStr);
  if (!extra.ok()) return extra.error();
  // Quoting makes the command a single argument for the local bash, so its operators and variables
  // are left for the remote shell. An empty option group only leaves extra spaces, which bash
  // skips between words.
  return errs::sprintf("ssh %s %s %s %s", joined, *extra, shquote::Quote(opts.SSHHost), shquote::Quote(cmd));
}

errs::Result<std::shared_ptr<proc::Cmd>> MakeSSHExecCmd(const SSHOpts& opts, std::string_view cmdStr) {
  auto line = MakeSSHCommandLine(opts, cmdStr);
  if (!line.ok()) return line.error();
  // The first "bash" is the program to start, the second is its argv[0].
  auto c = std::make_shared<proc::Cmd>("bash", std::vector<std::string>{"bash", "-c", *line});
  if (opts.SSHHost.empty()) c->Dir = homeDir();
  return c;
}

// Splits at the first "|" and ignores case and outer spaces: "Linux|x86_64" gives linux and amd64.
// A further "|" stays in the machine part, which then matches no known name.
errs::Result<std::pair<std::string, std::string>> DetectGoArch(std::string_view uname) {
  size_t bar = uname.find('|');
  if (bar == std::string_view::npos) return errs::New("invalid uname string returned");
  std::string os = lower(trimSpace(uname.substr(0, bar)));
  std::string machine = lower(trimSpace(uname.substr(bar + 1)));
  if (os != "darwin" && os != "linux")
    return errs::errorf("invalid uname OS '%s', skiff only supports OS X (darwin) and linux", os);
  if (machine == "x86_64" || machine == "i686" || machine == "amd64") return std::make_pair(os, std::string("amd64"));
  if (machine == "aarch64" || machine == "arm64") return std::make_pair(os, std::string("arm64"));
  return errs::errorf("invalid uname machine type '%s', skiff only supports aarch64 (arm64) and x86_64 (amd64)",
                      machine);
}

// Sends the run packet first, then the data of each entry in order, then one end packet if there
// were entries. The first failed send stops the sequence and is returned, so no end packet follows
// it.
errs::Error SendRunPacketAndRunData(const ctx::Context& c, packet::PacketSender& sender,
                                    const std::shared_ptr<packet::RunPacketType>& runPk) {
  if (errs::Error e = sender.SendPacketCtx(c, runPk)) return e;
  for (const auto& rd : runPk->RunData) {
    std::string_view data = rd.Data;
    // An entry with empty data skips this loop and sends no data packet.
    while (!data.empty()) {
      size_t n = std::min(data.size(), RunDataChunkSize);
      auto dp = packet::MakeDataPacket();
      dp->CK = runPk->CK;
      dp->FdNum = rd.FdNum;
      // The limit applies to the raw bytes; the base64 text is about a third longer.
      dp->Data64 = b64::Encode(data.substr(0, n));
      data.remove_prefix(n);
      // Tested after the chunk is removed, so only the last one is marked. With a chunk size of
      // 10, 25 bytes go out as 10, 10 and 5, and 20 bytes as 10 and 10 without an empty packet at
      // the end.
      dp->Eof = data.empty();
      if (errs::Error e = sender.SendPacketCtx(c, dp)) return e;
    }
  }
  if (!runPk->RunData.empty()) {
    auto de = packet::MakeDataEndPacket();
    de->CK = runPk->CK;
    if (errs::Error e = sender.SendPacketCtx(c, de)) return e;
  }
  return {};
}

}  // namespace shexec
