// The store's costs as the workspace grows: inserting lines into one screen, reading a screen's
// lines, and rebuilding a shell state from a base and a chain of diffs. Each figure is given at
// several sizes, so a step that grows faster than the store shows.
//
//   sstore_bench [lines (10000)] [diffs (20)]
//
// Runs in a temporary home folder of its own and removes it afterwards.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnshell/pkg/shexec/decls.h"
#include "tarnshell/pkg/statediff/statediff.h"
#include "tarnsrv/db/db.h"
#include "tarnsrv/pkg/dbutil/dbutil.h"
#include "tarnsrv/pkg/sstore/lines.h"
#include "tarnsrv/pkg/sstore/remotes.h"
#include "tarnsrv/pkg/sstore/screens.h"
#include "tarnsrv/pkg/sstore/states.h"
#include "tarnsrv/pkg/vnbase/vnbase.h"
#include "tests/support/envvar.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The duration is a double, so fractions of a millisecond survive, and the steady clock does not
// jump when the system time is set.
double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The returned 1 is handed up as the exit status, so a caller can report and leave in one
// statement.
int fail(const std::string& what, const errs::Error& e) {
  std::fprintf(stderr, "sstore_bench: %s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

// A session with one screen; the screen id.
errs::Result<std::string> makeScreen(const ctx::Context& c) {
  std::string sessId = vnbase::GenTarnUUID();
  // The session row is written directly and committed before InsertScreen is called with its id;
  // its activescreenid starts empty because no screen exists yet.
  errs::Error e = dbutil::WithTx(c, [&](txgate::TxGate* tx) {
    tx->Exec(
        "INSERT INTO session (sessionid, name, sessionidx, activescreenid, notifynum, archived, archivedts, sharemode) "
        "VALUES (?, 'bench', 1, '', 0, 0, 0, 'local')",
        sessId);
    return errs::Error();
  });
  if (e) return e;
  auto u = sstore::InsertScreen(c, sessId, "", sstore::ScreenCreateOpts{}, true);
  if (!u.ok()) return u.error();
  // The new screen's id is taken from the update that InsertScreen returns; at() throws if that
  // update lists no screen.
  return (*u)->Screens.at(0)->ScreenId;
}

int benchLines(const ctx::Context& c, int numLines) {
  auto screen = makeScreen(c);
  if (!screen.ok()) return fail("make screen", screen.error());
  std::printf("insert %d command lines into one screen (one transaction each):\n", numLines);
  // Ten chunks for the default: 10000 lines give chunks of 1000. Below 10 lines the chunk is 1,
  // which keeps the modulo below from dividing by zero.
  const int chunk = numLines >= 10 ? numLines / 10 : 1;
  auto total0 = Clock::now();
  auto chunk0 = total0;
  for (int i = 1; i <= numLines; i++) {
    // Each pass builds a new command with its own LineId, so no insert collides with an earlier
    // one.
    sstore::CmdType cmd;
    cmd.ScreenId = *screen;
    cmd.LineId = vnbase::GenTarnUUID();
    cmd.CmdStr = "ls -l /tmp/" + std::to_string(i);
    cmd.RawCmdStr = cmd.CmdStr;
    cmd.Status = sstore::CmdStatusDone;
    cmd.TermOpts = {25, 80, true, 65536};
    auto l = sstore::AddCmdLine(c, *screen, "bench", &cmd, "", std::nullopt);
    if (!l.ok()) return fail("insert line", l.error());
    if (i % chunk == 0) {
      double ms = msSince(chunk0);
      // Milliseconds times 1000 over the chunk gives microseconds per line: 50 ms for 1000 lines
      // prints as 50.0 us/line.
      std::printf("  lines %6d-%6d: %8.1f ms (%6.1f us/line)\n", i - chunk + 1, i, ms, ms * 1000 / chunk);
      chunk0 = Clock::now();
    }
    // With 10000 lines the reads happen at 1000, 5000 and 10000. For small counts the first
    // quotients fall to 0, which i never equals, so a run of one line reads just once, at the end.
    if (i == numLines / 10 || i == numLines / 2 || i == numLines) {
      // Reading the screen at this size (the read a client makes when it opens the screen).
      auto r0 = Clock::now();
      const int reps = 5;
      size_t got = 0;
      for (int k = 0; k < reps; k++) {
        auto sl = sstore::GetScreenLinesById(c, *screen);
        if (!sl.ok()) return fail("read lines", sl.error());
        // Line and command rows are counted together, while the per-line figure below divides by
        // i, the lines inserted so far.
        got = (*sl)->Lines->size() + (*sl)->Cmds->size();
      }
      double ms = msSince(r0) / reps;
      std::printf("  read screen lines at %6d lines: %8.1f ms (%zu rows, %5.1f us/line)\n", i, ms, got,
                  ms * 1000 / i);
      // Restarting the chunk clock keeps the time spent on these reads out of the next chunk's
      // insert figure.
      chunk0 = Clock::now();
    }
  }
  std::printf("  total insert: %.1f ms\n", msSince(total0));
  return 0;
}

int benchStates(const ctx::Context& c, int numDiffs) {
  auto screen = makeScreen(c);
  if (!screen.ok()) return fail("make screen", screen.error());
  auto scr = sstore::GetScreenById(c, *screen);
  if (!scr.ok()) return fail("read screen", scr.error());
  sstore::RemotePtrType rptr = (*scr)->CurRemote;

  packet::ShellState base;
  base.Version = "bash v5.2.15";
  base.Cwd = "/home/bench";
  std::map<std::string, std::string> vars;
  for (int i = 0; i < 200; i++) vars["VAR" + std::to_string(i)] = "-x|VAR" + std::to_string(i) + "=\"value\"";
  base.ShellVars = shexec::strMapToShellStateVars(vars);
  for (int i = 0; i < 50; i++) base.Funcs += "f" + std::to_string(i) + " () \n{ \n    echo " + std::to_string(i) + "\n}\n";
  // The base must be stored before the loop: the diffs refer to it through base.HashVal, which
  // nothing else in this function sets.
  if (auto err = sstore::UpdateRemoteState(c, (*scr)->SessionId, *screen, rptr, {}, &base, nullptr).second)
    return fail("store base", err);
  std::vector<std::string> chain;
  for (int i = 0; i < numDiffs; i++) {
    packet::ShellStateDiff d;
    d.Version = base.Version;
    d.BaseHash = base.HashVal;
    // The chain holds the hashes of the diffs stored so far. It is empty for the first diff, which
    // therefore rests on the base alone.
    d.DiffHashArr = chain;
    d.Cwd = "/home/bench/d" + std::to_string(i);
    statediff::MapDiffType md;
    // Each diff adds one variable of its own name, so the rebuilt state grows by one variable per
    // step.
    md.ToAdd["NEW" + std::to_string(i)] = "-x|NEW" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    d.VarsDiff = md.Encode();
    auto [ri, err] = sstore::UpdateRemoteState(c, (*scr)->SessionId, *screen, rptr, {}, nullptr, &d);
    if (err) return fail("store diff", err);
    // Taking the chain back from the stored remote state lets the next diff build on this one.
    chain = *ri->StateDiffHashArr;
  }
  std::printf("rebuild a state (200 variables, 50 functions) from its base and N diffs:\n");
  for (int n : {0, numDiffs / 2, numDiffs}) {
    // A prefix of the chain is a valid state in itself, since each diff was stored on top of those
    // before it. With 20 diffs the prefixes are 0, 10 and 20 long; n must not exceed the chain's
    // length.
    sstore::ShellStatePtr ptr{base.HashVal, std::vector<std::string>(chain.begin(), chain.begin() + n)};
    const int reps = 200;
    auto t0 = Clock::now();
    for (int k = 0; k < reps; k++) {
      auto st = sstore::GetFullState(c, ptr);
      if (!st.ok()) return fail("rebuild", st.error());
    }
    std::printf("  %2d diffs: %8.3f ms per rebuild\n", n, msSince(t0) / reps);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and then no lines are inserted.
  int numLines = argc > 1 ? std::atoi(argv[1]) : 10000;
  int numDiffs = argc > 2 ? std::atoi(argv[2]) : 20;
  testsupport::TempDir home("tarn-sstore-bench");
  // The variable is set before the first database call, so that the store is created under the
  // temporary folder. As home is declared first, it is destroyed last, after the database has been
  // closed.
  testsupport::EnvVar homeVar("ZIDIRARA_HOME", home.str());
  int rc = 0;
  ctx::Context c;
  // The tables must exist before the local remote is written. The first failure skips the later
  // steps but still reaches the cleanup below.
  if (errs::Error e = db::MigrateUp(db::MaxMigration)) {
    rc = fail("migrate", e);
  } else if (errs::Error e2 = sstore::EnsureLocalRemote(c)) {
    rc = fail("local remote", e2);
  } else {
    rc = benchLines(c, numLines);
    if (rc == 0) rc = benchStates(c, numDiffs);
  }
  // Background store work has to finish before the database is closed under it, on the failing
  // paths too.
  sstore::WaitStoreTasks();
  dbutil::CloseDB();
  return rc;
}
