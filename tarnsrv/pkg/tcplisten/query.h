// The query text of a request target, as both loopback listeners read it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tcplisten {

// The parameters of a URL query text ("a=1&b=2"): "+" is a space, %XX a byte; a pair with a bad
// escape is dropped.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view q);

}  // namespace tcplisten
