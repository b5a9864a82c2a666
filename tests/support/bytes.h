// Byte strings written as the numbers of their bytes, for the tests of binary formats.
#pragma once

#include <initializer_list>
#include <string>

namespace testsupport {

inline std::string Bytes(std::initializer_list<int> bs) {
  std::string s;
  for (int b : bs) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace testsupport
