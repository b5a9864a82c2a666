#include "tarnshell/pkg/shexec/install.h"

#include <unistd.h>

#include "platform/fd/fd.h"
#include "platform/semver/semver.h"
#include "tarnshell/pkg/packet/parser.h"
#include "tarnshell/pkg/shexec/shexec.h"

namespace shexec {

namespace {

const char* const kInstallLines[] = {
    "",
    "printf \"\\n##N{\\\"type\\\": \\\"init\\\", \\\"notfound\\\": true, \\\"uname\\\": \\\"%s|%s\\\"}\\n\" \"$(uname -s)\" \"$(uname -m)\";",
    "mkdir -p ~/.skiff/;",
    "cat > ~/.skiff/skiff.temp;",
    "if [[ -s ~/.skiff/skiff.temp ]]",
    "then",
    "  mv ~/.skiff/skiff.temp ~/.skiff/skiff-[%VERSION%];",
    "  chmod a+x ~/.skiff/skiff-[%VERSION%];",
    "  ~/.skiff/skiff-[%VERSION%] --single --version",
    "fi",
};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::string MakeInstallCommandStr() {
  std::string s;
  for (const char* l : kInstallLines) {
    s += l;
    s += '\n';
  }
  return replaceAll(s, VersionMarker, semver::MajorMinor(SkiffVersion));
}

void sendSkiffBinary(proc::FilePtr input, proc::FilePtr stream) {
  errs::Error e = ctx::Go("sendSkiffBinary", [input, stream] {
    char buf[65536];
    for (;;) {
      auto n = stream->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      if (input->WriteAll(std::string_view(buf, *n))) break;
    }
    (void)input->Close();  // the end of the script's input; a failed close has nothing to undo
  });
  // Not sent: the reader sees the end of its input at once instead of waiting for it.
  if (e) (void)input->Close();
}

errs::Error RunInstallFromCmd(const ctx::Context& c, std::shared_ptr<proc::Cmd> cmd, bool detect,
                              proc::FilePtr binary, const SkiffBinaryReaderFn& readerFn,
                              const std::function<void(const std::string&)>& msgFn) {
  auto in = cmd->StdinPipe();
  if (!in.ok()) return errs::errorf("creating stdin pipe: %v", in.error());
  auto out = cmd->StdoutPipe();
  if (!out.ok()) return errs::errorf("creating stdout pipe: %v", out.error());
  auto er = cmd->StderrPipe();
  if (!er.ok()) return errs::errorf("creating stderr pipe: %v", er.error());
  auto stdinW = std::make_shared<proc::File>(std::move(*in));
  auto stdoutR = std::make_shared<proc::File>(std::move(*out));
  auto stderrR = std::make_shared<proc::File>(std::move(*er));

  errs::Error copying = ctx::Go("install stderr copy", [stderrR] {
    char buf[4096];
    for (;;) {
      auto n = stderrR->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      if (::write(2, buf, *n) < 0) break;
    }
  });
  // Nobody reads it then: closed, so the script's writes fail instead of filling the pipe.
  if (copying) (void)stderrR->Close();
  if (binary) sendSkiffBinary(stdinW, binary);
  auto parser = packet::MakePacketParser(stdoutR->fd(), false);
  if (errs::Error e = cmd->Start()) {
    // Nothing ran: the pipes only go, and the start's failure is the one to report.
    (void)stdinW->Close();
    (void)stdoutR->Close();
    (void)stderrR->Close();
    return errs::errorf("running ssh command: %w", e);
  }
  // Once the conversation is over, stop reading: the parser ends its reader at once (also one
  // waiting to hand over a packet nobody takes), and the script's further output, if any, meets
  // a closed pipe instead of a full one.
  proc::FilePtr detected;
  auto cleanup = fd::Defer([&] {
    // Done with them: a failed close changes nothing read or sent.
    if (detected) (void)detected->Close();
    parser->Close();
    (void)stdoutR->Close();
  });

  bool gotInit = false;
  for (;;) {
    auto r = parser->MainCh().recv(c);
    if (!r.ok()) return r.error();
    if (!r->has_value()) return errs::New("no response packet received from client");
    packet::PacketPtr pk = **r;
    if (auto init = std::dynamic_pointer_cast<packet::InitPacketType>(pk)) {
      if (!gotInit) {
        gotInit = true;
        if (!detect) continue;
        if (init->UName.empty()) return errs::New("cannot detect arch, no uname received from remote server");
        auto arch = DetectGoArch(init->UName);
        if (!arch.ok()) return errs::errorf("arch cannot be detected (might be incompatible with skiff): %w", arch.error());
        msgFn(errs::sprintf("skiff detected remote architecture as '%s.%s'\n", arch->first, arch->second));
        auto stream = readerFn(std::string(SkiffVersion), arch->first, arch->second);
        if (!stream.ok()) return stream.error();
        detected = *stream;
        sendSkiffBinary(stdinW, *stream);
        continue;
      }
      if (init->Version == SkiffVersion) return {};
      return errs::errorf("invalid version '%s' received from client, expecting '%s'", init->Version, SkiffVersion);
    }
    if (auto raw = std::dynamic_pointer_cast<packet::RawPacketType>(pk)) {
      msgFn(raw->Data + "\n");
      continue;
    }
    return errs::errorf("invalid response packet '%s' received from client", pk->GetType());
  }
}

}  // namespace shexec
