// The bash-syntax layer over arbitrary text: parsing scripts, words and word lists, expansion,
// arithmetic and pattern matching. Beyond "no crash": offsets stay inside the text and in order,
// expansion is deterministic, an arithmetic result reads back as itself, and a text always
// matches "*" and its own escaped form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bashsyn/bashsyn.h"

namespace {

// The precision argument is needed because a string_view has no terminating NUL. The abort is what
// makes libFuzzer record the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz_bash: %s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

class FixedEnv : public bashsyn::Environ {
 public:
  bashsyn::Variable Get(const std::string& name) const override {
    auto it = vars_.find(name);
    // An unknown name yields a default Variable instead of an error.
    if (it == vars_.end()) return {};
    return it->second;
  }
  void Each(const std::function<bool(const std::string&, const bashsyn::Variable&)>& fn) const override {
    for (const auto& [k, v] : vars_) {
      // A false from the callback ends the walk; the map's sorted order keeps the sequence the
      // same on each run.
      if (!fn(k, v)) return;
    }
  }

 private:
  std::map<std::string, bashsyn::Variable> vars_ = [] {
    std::map<std::string, bashsyn::Variable> m;
    m["HOME"] = bashsyn::Variable::String("/home/u", true);
    // The space and the star give unquoted expansions something to split and a pattern character
    // to handle.
    m["x"] = bashsyn::Variable::String("a b*c");
    // Bash arithmetic evaluates a variable's text as an expression, so n stands for a nested one
    // worth 7.
    m["n"] = bashsyn::Variable::String("3+4");
    bashsyn::Variable arr;
    arr.kind = bashsyn::Variable::Kind::Indexed;
    // The gap between index 0 and 5 makes the array sparse, so position and index differ.
    arr.indexed = {{0, "zero"}, {5, "five"}};
    m["arr"] = arr;
    return m;
  }();
};

bashsyn::ExpandConfig config() {
  bashsyn::ExpandConfig cfg;
  cfg.env = std::make_shared<FixedEnv>();
  // Both substitutions are answered with fixed text, so no fuzzed command is run and two
  // expansions of one word can be compared.
  cfg.cmdSubst = [](std::string& out, const bashsyn::CmdSubst&) -> errs::Error {
    out = "out\n";
    return {};
  };
  cfg.procSubst = [](const bashsyn::CmdSubst&, bool) -> errs::Result<std::string> {
    return std::string("/dev/fd/63");
  };
  return cfg;
}

void checkSpan(std::string_view src, size_t pos, size_t end, const char* what) {
  // Checking pos against end and end against the size bounds both; an empty span at the very end
  // of the text passes.
  if (pos > end || end > src.size()) fail(what, src);
}

std::string escapePattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    // strchr also finds the terminator of its own string, so a NUL byte would be escaped without
    // the second test. As an example, a*b becomes a\*b.
    if (std::strchr("*?[]\\", c) != nullptr && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  // Built once and shared by all inputs, which the constant environment and callbacks allow.
  static const bashsyn::ExpandConfig cfg = config();

  auto stmts = bashsyn::Parse(src);
  if (stmts.ok()) {
    size_t last = 0;
    for (const auto& s : *stmts) {
      checkSpan(src, s.pos, s.end, "statement outside the text");
      // Statements are compared by their starts only, and equal starts pass. The words below are
      // held to more: each must start at or after the end of the one before.
      if (s.pos < last) fail("statements out of order", src);
      last = s.pos;
    }
  }

  auto words = bashsyn::SplitWords(src);
  if (words.ok()) {
    size_t last = 0;
    for (const auto& w : *words) {
      checkSpan(src, w.pos, w.end, "word outside the text");
      if (w.pos < last) fail("words overlap", src);
      last = w.end;
      for (const auto& p : w.parts) checkSpan(src, p.pos, p.end, "part outside the text");
    }
  }

  auto word = bashsyn::ParseWord(src);
  if (word.ok()) {
    auto a = bashsyn::ExpandWord(cfg, *word);
    auto b = bashsyn::ExpandWord(cfg, *word);
    // Both runs must agree on success, and the values are compared only when both succeeded.
    if (a.ok() != b.ok() || (a.ok() && *a != *b)) fail("expansion not deterministic", src);
    (void)bashsyn::ExpandLiteral(cfg, *word);  // any result will do: only that it returns is checked
  }

  auto v = bashsyn::EvalArith(cfg, src);
  if (v.ok()) {
    // For the input 3+4 the result 7 is written as "7" and must evaluate to 7 again.
    auto again = bashsyn::EvalArith(cfg, std::to_string(*v));
    if (!again.ok() || *again != *v) fail("arithmetic result does not read back", src);
  }

  // Any result will do: only that these return (no crash, no hang) is checked.
  (void)bashsyn::DecodeANSIC(src);

  // The same bytes are split afresh: a pattern from the front, and whatever remains as the text.
  FuzzedDataProvider in(data, size);
  std::string pattern = in.ConsumeRandomLengthString(size);
  std::string text = in.ConsumeRemainingBytesAsString();
  (void)bashsyn::MatchPattern(pattern, text);
  // Texts with a NUL byte skip these two checks, though they did go through the matcher above.
  if (text.find('\0') == std::string::npos) {
    if (!bashsyn::MatchPattern("*", text)) fail("text does not match *", text);
    if (!bashsyn::MatchPattern(escapePattern(text), text)) fail("text does not match itself", text);
  }
  return 0;
}
