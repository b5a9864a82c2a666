// The API tests' own HTTP/1.1 client, shared by their files.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopsock.h"

namespace apitest {

// A small HTTP/1.1 client of the test's own: one request per connection, the answer read until
// the server closes.
struct Answer {
  int Status = 0;
  std::map<std::string, std::string> Header;  // names in lower case
  std::string Body;
};

inline Answer Do(uint16_t port, const std::string& method, const std::string& target,
          const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
  Answer a;
  // No read limit: a request may take as long as its route does.
  int fd = testsock::Dial(port, 0);
  if (fd < 0) return a;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  testsock::SendAll(fd, req);
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = testsock::ReadSome(fd, buf, sizeof buf)) > 0;) raw.append(buf, n);
  close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::string head = raw.substr(0, end);
  a.Body = raw.substr(end + 4);
  size_t sp = head.find(' ');
  a.Status = std::stoi(head.substr(sp + 1, 3));
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.Header[name] = line.substr(colon + 2);
    pos = next;
  }
  return a;
}

}  // namespace apitest
