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
    return 0;
  }
  if (first.starts_with("--migrate")) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (errs::Error e = db::MigrateCommandOpts(args)) tlog::Printf("[error] migrate cmd: %v\n", e);
    return 0;
  }
  tlog::Printf("[tarn] the server cannot run yet: only \"--test\" and \"--migrate-*\" are available in this build\n");
  return 0;
}

}  // namespace mainserver
