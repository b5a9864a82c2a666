// A small RFC 6455 client of the tests' own, over a plain blocking socket: masked text frames
// out, unmasked frames in.
// Header-only: the WebSocket tests and the API benchmark share it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/loopsock.h"

namespace wstest {

using testsock::Dial;
using testsock::ReadSome;
using testsock::SendAll;

class WsClient {
 public:
  explicit WsClient(int readTimeoutSec = 30) : readTimeoutSec_(readTimeoutSec) {}
  ~WsClient() {
    if (fd_ >= 0) close(fd_);
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The status of the upgrade answer (101 on success; 0 when there was none).
  int Open(uint16_t port, const std::string& query, const std::string& origin = "") {
    fd_ = Dial(port, readTimeoutSec_);
    if (fd_ < 0) return 0;
    std::string req = "GET /ws" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    SendAll(fd_, req + "\r\n");
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (ReadSome(fd_, &ch, 1) != 1) return 0;
      head += ch;
    }
    return std::stoi(head.substr(head.find(' ') + 1, 3));
  }

  void Send(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else if (text.size() < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; i--) f += static_cast<char>((uint64_t(text.size()) >> (8 * i)) & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < text.size(); i++) f += static_cast<char>(text[i] ^ mask[i % 4]);
    SendAll(fd_, f);
  }

  // The code of the server's close frame once Next has met one; 0 before, or when the
  // connection ended without one.
  int CloseCode() const { return closeCode_; }

  // The next text message that is not the server's keepalive ping; nullopt once closed (or
  // when a read times out).
  std::optional<std::string> Next() {
    for (;;) {
      unsigned char h[2];
      if (!readFull(reinterpret_cast<char*>(h), 2)) return std::nullopt;
      uint64_t len = h[1] & 0x7f;
      if (len >= 126) {
        unsigned char ext[8];
        size_t n = len == 126 ? 2 : 8;
        if (!readFull(reinterpret_cast<char*>(ext), n)) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < n; i++) len = len << 8 | ext[i];
      }
      std::string payload(len, '\0');
      if (len && !readFull(payload.data(), len)) return std::nullopt;
      int op = h[0] & 0x0f;
      if (op == 8) {
        if (payload.size() >= 2) closeCode_ = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        return std::nullopt;
      }
      if (op != 1) continue;
      if (payload.find(R"("type":"ping")") != std::string::npos) continue;
      return payload;
    }
  }

 private:
  bool readFull(char* p, size_t n) {
    // Buffered: a benchmark reads hundreds of megabytes of small frames through here.
    while (n > 0) {
      if (bufPos_ == buf_.size()) {
        buf_.resize(65536);
        ssize_t r = ReadSome(fd_, buf_.data(), buf_.size());
        if (r <= 0) {
          buf_.clear();
          bufPos_ = 0;
          return false;
        }
        buf_.resize(static_cast<size_t>(r));
        bufPos_ = 0;
      }
      size_t k = std::min(n, buf_.size() - bufPos_);
      std::copy_n(buf_.data() + bufPos_, k, p);
      bufPos_ += k;
      p += k;
      n -= k;
    }
    return true;
  }

  int readTimeoutSec_;
  int fd_ = -1;
  int closeCode_ = 0;
  std::string buf_;
  size_t bufPos_ = 0;
};

}  // namespace wstest
