/*
 * Finds a stored command and compares its two states, each full state being read from the store
 * just when the comparison asks for it.
 */
#include "tarnsrv/pkg/rtnstate/storediff.h"

#include "tarnsrv/pkg/rtnstate/rtnstate.h"
#include "tarnsrv/pkg/sstore/cmds.h"
#include "tarnsrv/pkg/sstore/states.h"

namespace rtnstate {

errs::Result<std::string> GetRtnStateDiff(const ctx::Context& c, std::string_view screenId, std::string_view lineId) {
  auto cmd = sstore::GetCmdByScreenId(c, screenId, lineId);
  if (!cmd) return cmd.error();
  const auto& cp = *cmd;
  if (!cp || !cp->RtnState || cp->RtnStatePtr.IsEmpty()) return std::string();
  // A loader copies its pointer but refers to c, so it must not outlive this call.
  auto load = [&c](const sstore::ShellStatePtr& ptr) -> FullStateFn {
    return [&c, ptr]() -> errs::Result<packet::ShellState> {
      auto st = sstore::GetFullState(c, ptr);
      if (!st) return st.error();
      // A read can succeed and still find nothing; turning that into an error keeps the line below
      // from dereferencing null.
      if (!*st) return errs::New("not found");
      return **st;
    };
  };
  return GetRtnStateDiffOfStates(load(cp->StatePtr), load(cp->RtnStatePtr));
}

}  // namespace rtnstate
