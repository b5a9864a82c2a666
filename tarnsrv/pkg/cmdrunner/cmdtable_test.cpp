/*
 * Checks the command table against a fixed list in both directions, then drives HandleCommand with
 * hand-built packets to pin down its error texts. The packets come from dispatch, which fills in a
 * name, a subcommand and arguments but no session, screen or remote. Each case therefore ends
 * either at the lookup or at the first complaint of the handler it reached, and the message tells
 * how far it got.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tarnsrv/pkg/cmdrunner/cmdrunner.h"

namespace cmdrunner {
namespace {

// Every command name the table must hold once every command has its handler, in table order.
const std::vector<std::string> kAllCommandNames = {
    "run",
    "eval",
    "comment",
    "cr",
    "connect",
    "_compgen",
    "clear",
    "reset",
    "signal",
    "sync",
    "session",
    "session:open",
    "session:new",
    "session:set",
    "session:delete",
    "session:purge",
    "session:archive",
    "session:showall",
    "session:show",
    "session:openshared",
    "screen",
    "screen:archive",
    "screen:purge",
    "screen:open",
    "screen:new",
    "screen:set",
    "screen:showall",
    "screen:reset",
    "screen:webshare",
    "remote",
    "remote:show",
    "remote:showall",
    "remote:new",
    "remote:archive",
    "remote:set",
    "remote:disconnect",
    "remote:connect",
    "remote:install",
    "remote:installcancel",
    "remote:reset",
    "screen:resize",
    "line",
    "line:show",
    "line:star",
    "line:bookmark",
    "line:pin",
    "line:archive",
    "line:purge",
    "line:setheight",
    "line:view",
    "line:set",
    "client",
    "client:show",
    "client:set",
    "client:notifyupdatewriter",
    "client:accepttos",
    "telemetry",
    "telemetry:on",
    "telemetry:off",
    "telemetry:send",
    "telemetry:show",
    "history",
    "history:viewall",
    "history:purge",
    "bookmarks:show",
    "bookmark:set",
    "bookmark:delete",
    "chat",
    "_killserver",
    "set",
    "view:stat",
    "view:test",
    "edit:test",
    "codeedit",
    "codeview",
    "imageview",
    "mdview",
    "markdownview",
    "csvview",
};

// Table entries flagged IsAlias, which completion leaves out. They are keys of the table itself,
// unlike short names such as "e" and "c", which are replaced by a full name before the lookup.
const std::set<std::string> kAliasNames = {"session:new", "session:delete", "screen:new", "remote"};

TEST(CommandTable, EveryNameHasItsHandler) {
  // Guards the list itself: adding or dropping a name means changing this number too.
  ASSERT_EQ(kAllCommandNames.size(), 79u);
  const auto& table = MetaCmdFnMap();
  for (const auto& name : kAllCommandNames) {
    auto it = table.find(name);
    // Fatal, because the checks below dereference the iterator.
    ASSERT_NE(it, table.end()) << name << " has no handler";
    EXPECT_NE(it->second.Fn, nullptr) << name;
    EXPECT_EQ(it->second.IsAlias, kAliasNames.count(name) != 0) << name;
  }
  for (const auto& [name, entry] : table) {
    // The reverse direction. Together with the loop above it makes the table and the list equal as
    // sets, so a newly registered command fails here until it is listed.
    EXPECT_NE(std::find(kAllCommandNames.begin(), kAllCommandNames.end(), name), kAllCommandNames.end())
        << name << " is not a command of the table";
  }
}

CmdResult dispatch(const std::string& name, const std::string& sub, std::vector<std::string> args = {}) {
  FeCommandPacketType pk;
  pk.MetaCmd = name;
  pk.MetaSubCmd = sub;
  pk.Args = std::move(args);
  return HandleCommand(ctx::Context(), pk);
}

TEST(HandleCommand, UnknownNamesAndSubcommands) {
  struct Case {
    std::string name, sub, err;
  };
  // Two kinds of refusal are covered. Where the base command has no entry, the message says "no
  // handler" and shows the name after alias replacement, so "export" is reported as '/setenv'.
  // Where the base command exists, the message names the subcommand it does not know.
  const std::vector<Case> cases = {
      {"bogus", "x", "invalid command '/bogus:x', no handler"},
      {"bogus", "", "invalid command '/bogus', no handler"},
      {"comment", "bogus", "invalid /comment subcommand 'bogus'"},
      {"c", "x", "invalid /comment subcommand 'x'"},  // the alias is applied first
      {"e", "x", "invalid /eval subcommand 'x'"},
      {"export", "", "invalid command '/setenv', no handler"},
      {"setenv", "", "invalid command '/setenv', no handler"},
      {"unset", "", "invalid command '/unset', no handler"},
      {"connection", "show:x", "invalid /remote subcommand 'show:x'"},
      {"", "", "invalid command '/', no handler"},
  };
  for (const auto& c : cases) {
    auto r = dispatch(c.name, c.sub);
    EXPECT_EQ(r.Err.message(), c.err) << c.name << ":" << c.sub;
    // A refused command must carry no update for the front end to apply.
    EXPECT_EQ(r.Update, nullptr);
  }
}

TEST(HandleCommand, AliasesReachTheirHandlers) {
  // "e" runs the eval handler: its own usage message proves it ran.
  EXPECT_EQ(dispatch("e", "").Err.message(), "usage: /eval [command], no command passed to eval");
  EXPECT_EQ(dispatch("eval", "").Err.message(), "usage: /eval [command], no command passed to eval");
  // "c" runs the comment handler, which needs a session first.
  EXPECT_EQ(dispatch("c", "", {"hi"}).Err.message(), "/comment error: no session");
}

}  // namespace
}  // namespace cmdrunner
