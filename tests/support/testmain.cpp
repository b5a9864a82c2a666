// The main of every test program: the process's tasks are stopped and joined before it returns,
// as in the programs themselves, so a task that outlives its test shows up (hangs or races)
// instead of passing unnoticed.
#include <signal.h>

#include <gtest/gtest.h>

#include "platform/ctx/ctx.h"

int main(int argc, char** argv) {
  // As in the server: a write to a peer that has gone is an error, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  ctx::ProcessOwner owner;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
