// Compact text forms of words and commands for the tables of the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnsrv/pkg/shparse/shparse.h"

namespace shparsetest {

// type@offset, "+n" for a prefix of n code points, "*" when incomplete, the raw text in «»,
// and the sub-words in braces.
inline std::string Fmt(const shparse::WordType& w) {
  std::string s = w.Type + "@" + std::to_string(w.Offset);
  if (!w.Prefix.empty()) s += "+" + std::to_string(w.Prefix.size());
  if (!w.Complete) s += "*";
  s += "«" + w.RawText() + "»";
  if (!w.Subs.empty()) {
    s += "{";
    for (size_t i = 0; i < w.Subs.size(); i++) s += (i ? " " : "") + Fmt(*w.Subs[i]);
    s += "}";
  }
  return s;
}

inline std::string Fmt(const std::vector<shparse::WordPtr>& ws) {
  std::string s;
  for (size_t i = 0; i < ws.size(); i++) s += (i ? " " : "") + Fmt(*ws[i]);
  return s;
}

// A word as its raw text: "#" marks a reserved word, "_" a blank word.
inline std::string FmtCmdWord(const shparse::WordType& w) {
  if (w.Raw.empty()) return "_";
  return (w.Type == shparse::WordTypeKey ? "#" : "") + w.RawText();
}

// simple(assignments | words) or none(words), "!" after none when it is complete.
inline std::string Fmt(const std::vector<shparse::CmdPtr>& cmds) {
  std::string s;
  for (size_t i = 0; i < cmds.size(); i++) {
    const auto& c = *cmds[i];
    if (i) s += " ";
    s += c.Type;
    if (c.NoneComplete) s += "!";
    s += "(";
    for (const auto& w : c.AssignmentWords) s += FmtCmdWord(*w) + " ";
    if (!c.AssignmentWords.empty()) s += "| ";
    for (size_t j = 0; j < c.Words.size(); j++) s += (j ? " " : "") + FmtCmdWord(*c.Words[j]);
    s += ")";
  }
  return s;
}

}  // namespace shparsetest
