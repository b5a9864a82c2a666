#include "tarnsrv/cmd/main-server.h"

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "tarnsrv/db/db.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"

#ifndef TARN_BUILD_TIME
#define TARN_BUILD_TIME "-"
#endif

namespace mainserver {

const char* const TarnVersion = "v0.5.1";

// Every way the start can fail ends with status 1 after its log line, so that the front end and
// scripts never take a failed start for a finished one.
int Main(int argc, char** argv) {
  vnbase::SetBuildTime(TARN_BUILD_TIME);
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "--test") {
    tlog::Printf("running test fn\n");
    return 0;
  }
  std::string home = vnbase::GetTarnHomeDir();
  tlog::Printf("[tarn] *** starting tarnsrv version %s+%s\n", TarnVersion, vnbase::GetBuildTime());
  tlog::Printf("[tarn] homedir = %q\n", home);
  // Held (open) for the life of the process.
  auto lock = vnbase::AcquireTarnLock();
  if (!lock.ok()) {
    tlog::Printf("[error] cannot acquire tarn lock (another instance of tarnsrv is likely running): %v\n",
                 lock.error());
    return 1;
  }
  if (first.starts_with("--migrate")) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (errs::Error e = db::MigrateCommandOpts(args)) {
      tlog::Printf("[error] migrate cmd: %v\n", e);
      return 1;
    }
    return 0;
  }
  auto authKey = vnbase::ReadTarnAuthKey();
  if (!authKey.ok()) {
    tlog::Printf("[error] %v\n", authKey.error());
    return 1;
  }
  if (errs::Error e = db::TryMigrateUp()) {
    tlog::Printf("[error] migrate up: %v\n", e);
    return 1;
  }
  tlog::Printf("[tarn] the server cannot run yet: only \"--test\" and \"--migrate-*\" are available in this build\n");
  return 1;
}

}  // namespace mainserver
