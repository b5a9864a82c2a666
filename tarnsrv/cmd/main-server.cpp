#include "tarnsrv/cmd/main-server.h"

#include <string>

#include "platform/log/log.h"

namespace mainserver {

int Main(int argc, char** argv) {
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "--test") {
    tlog::Printf("running test fn\n");
    return 0;
  }
  tlog::Printf("[tarn] the server cannot run yet: only \"--test\" is available in this build\n");
  return 0;
}

}  // namespace mainserver
