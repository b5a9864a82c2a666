// The idle server's resources: the real binary started in development mode on a temporary home
// (loopback cloud endpoint, so nothing leaves the machine), the time from its start until both
// listeners accept connections, and its resident memory once it idles with its one session,
// split by where the memory lies. The first run makes the home (migrations included); the later
// ones start on that home, as the desktop front end usually does.
//
//   server_bench [runs] [idle-seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "platform/proc/proc.h"
#include "tests/support/loopsock.h"
#include "tests/support/tempdir.h"

namespace {

using benchutil::Clock;
using benchutil::Die;
using benchutil::StatusField;

// kB of resident memory by kind of mapping, from /proc/<pid>/smaps.
std::map<std::string, long> RssByKind(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> out;
  std::string line, kind;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (!std::isupper(static_cast<unsigned char>(line[0])) || line.find(':') == std::string::npos ||
        line.find(':') > line.find(' ')) {
      // A mapping's header: address range, perms, offset, device, inode, path.
      std::istringstream h(line);
      std::string range, perms, off, dev, inode, path;
      h >> range >> perms >> off >> dev >> inode;
      std::getline(h, path);
      path.erase(0, path.find_first_not_of(' '));
      if (path.empty()) kind = "anonymous (malloc arenas, thread stacks)";
      else if (path == "[heap]") kind = "[heap]";
      else if (path[0] == '[') kind = "other " + path;
      else if (path.find("tarnsrv") != std::string::npos) kind = "tarnsrv binary";
      else kind = "shared libraries";
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) out[kind] += std::atol(line.c_str() + 4);
  }
  return out;
}


}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 3;
  testsupport::TempDir tmp("tarn-server-bench");
  std::string home = tmp.path("home");
  std::vector<double> warm;
  for (int i = 0; i < runs; i++) {
    proc::Cmd cmd(TARNSRV_EXE, {TARNSRV_EXE});
    cmd.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "ZIDIRARA_HOME=" + home,
                                       "ZIDIRARA_DEV=1", "TCLOUD_ENDPOINT=https://127.0.0.1:1",
                                       "ZIDIRARA_APP_PATH=" TARN_APP_DIR};
    auto in = cmd.StdinPipe();
    if (!in.ok()) Die(in.error().message());
    auto t0 = Clock::now();
    if (auto e = cmd.Start()) Die(e.message());
    while (!(testsock::Accepts(8090) && testsock::Accepts(8091))) {
      if (cmd.Status()) Die("the server ended at start (are ports 8090/8091 taken?)");
      if (benchutil::SecondsSince(t0) > 120) Die("the listeners did not come up in 120 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double s = benchutil::SecondsSince(t0);
    if (i == 0) std::printf("start to both listeners serving, fresh home: %.1f ms\n", s * 1000);
    else warm.push_back(s);
    if (i == runs - 1) {
      std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
      std::printf("idle after %d s: VmRSS %s, VmHWM %s, threads %s\n", idleSeconds,
                  StatusField(cmd.Pid(), "VmRSS").c_str(), StatusField(cmd.Pid(), "VmHWM").c_str(),
                  StatusField(cmd.Pid(), "Threads").c_str());
      for (const auto& [kind, kb] : RssByKind(cmd.Pid())) std::printf("  %6ld kB  %s\n", kb, kind.c_str());
    }
    in->reset();  // the server's shutdown
    auto st = cmd.Wait();
    if (!st.ok() || !st->Success()) Die("the server did not end cleanly");
  }
  if (!warm.empty())
    std::printf("start to both listeners serving, existing home: median %.1f ms of %zu\n",
                benchutil::Median(warm) * 1000, warm.size());
  return 0;
}
