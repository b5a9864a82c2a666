// The keyed edits of screens and remotes: a map from fixed key names to new values. Each known
// key selects a fixed SQL fragment and its value is bound as a parameter; keys nobody knows
// change nothing.
#pragma once

#include <map>
#include <string>

#include "platform/sqldb/value.h"

namespace sstore {

using EditMap = std::map<std::string, sqldb::Value>;

// The value under key, or nullptr when the map does not have it.
inline const sqldb::Value* EditValue(const EditMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace sstore
