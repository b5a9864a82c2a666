// Internal to bashsyn: the state of one word expansion, shared by the word, parameter and
// arithmetic code.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/bashsyn/expand.h"

namespace bashsyn::detail {

// An expansion failure; thrown inside the expander only and returned as an errs::Error.
struct ExpandFail {
  errs::Error err;
};
[[noreturn]] void Fail(std::string msg);

// Collects expanded text. In pattern mode, quoted characters that the pattern matcher would
// read specially are escaped with a backslash, so that they match only themselves.
struct Out {
  std::string s;
  const char* specials = nullptr;  // characters to escape when quoted; none: plain text
  void add(std::string_view t, bool quoted);
};

// A parameter's value: one text, or the elements of ${a[@]} and $@.
struct ParamValue {
  bool set = false;
  bool multi = false;
  std::vector<std::string> elems;
  std::string s;
};

// A parameter's subscript, read once and then kept as text.
struct Subscript {
  bool has = false;
  bool all = false;    // [@] or [*]
  bool known = false;  // text holds the expanded subscript
  std::string text;
  const Word* word = nullptr;
};

class Expander {
 public:
  explicit Expander(const ExpandConfig& cfg) : cfg_(cfg) {}

  // Expands parts into out; keepBackslashes keeps unquoted backslashes of literal text.
  void parts(const std::vector<WordPart>& ps, Out& out, bool inDq, bool keepBackslashes = false);
  std::string text(const Word& w, bool inDq);
  std::string pattern(const Word& w, bool inDq);

  Variable lookup(const std::string& name) const;
  void assign(const std::string& name, Variable v);
  int64_t arith(std::string_view expr);

 private:
  void part(const WordPart& p, Out& out, bool inDq, bool keepBackslashes);
  std::string param(const ParamExp& pe, bool inDq);
  std::string names(const std::string& prefix) const;
  std::string keys(const std::string& name) const;
  ParamValue value(const std::string& name, Subscript& sub);
  std::string indirectName(const std::string& ref, Subscript& sub);
  std::string applyOp(const ParamExp& pe, const std::string& name, bool hasIndex, const ParamValue& v,
                      bool inDq);
  std::string slice(const ParamExp& pe, const std::string& name, const ParamValue& v);
  std::string transform(char op, const std::string& name, const std::string& s);
  static std::string attributes(const Variable& var);

  const ExpandConfig& cfg_;
  std::map<std::string, Variable> assigned_;
  int arithDepth_ = 0;
  friend class Arith;
};

// Where index i of an indexed array points: a negative index counts back from the end.
int64_t ArrayIndex(const Variable& var, int64_t i);
// The element of var that an evaluated subscript selects ("0" for a plain variable, a number for
// an indexed array, any text for an associative one); nullptr when there is none.
const std::string* Element(const Variable& var, const std::string& key);

}  // namespace bashsyn::detail
