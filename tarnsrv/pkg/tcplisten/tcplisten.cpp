/*
 * Decodes URL query text and keeps the counts of a listener's connection places. admit hands out a
 * slot that starts as pending or refusing; Trust, evict, Refuse and Release move it on, changing
 * its state and the shared counters together under the one ConnCounts mutex. Refuse and Release
 * free a place, so they also pick up the callback that wakes a paused listener.
 */
#include "tarnsrv/pkg/tcplisten/tcplisten.h"

#include <optional>

#include "tarnsrv/pkg/tcplisten/query.h"

namespace tcplisten {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query text decoding: "+" is a space, %XX a byte; a bad escape drops the pair.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be there: "%4" drops the pair, while "%41" gives 4 * 16 + 1 = 65, an 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> m;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = unescapeQuery(pair.substr(0, eq));
    // Only the first '=' splits, so "a=b=c" gives a the value "b=c"; a key without '=' gets an
    // empty value.
    auto v = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    // A repeated key collects its values in the order they appear.
    m[*k].push_back(*v);
  }
  return m;
}

ConnSlot::~ConnSlot() { Release(); }

void ConnSlot::Trust() {
  tsa::Lock lk(counts_->mu);
  // A slot that evict marked as leaving stays so, and pending is not lowered twice.
  if (state_ != State::Pending) return;
  state_ = State::Trusted;
  counts_->pending--;
}

bool ConnSlot::Refuse() {
  std::function<void()> wake;
  {
    tsa::Lock lk(counts_->mu);
    if (state_ == State::Refusing) return true;
    if (state_ == State::Released || state_ == State::Leaving) return false;
    if (counts_->refusing >= counts_->maxRefusing) return false;
    if (state_ == State::Pending) counts_->pending--;
    counts_->live--;
    counts_->refusing++;
    state_ = State::Refusing;
    wake = counts_->freed_nolock();
  }
  // Called outside the block, since the mutex must not be held while the callback runs.
  if (wake) wake();
  return true;
}

void ConnSlot::Release() {
  std::function<void()> wake;
  {
    tsa::Lock lk(counts_->mu);
    // Makes a second call harmless, as when the destructor follows an explicit Release.
    if (state_ == State::Released) return;
    if (state_ == State::Refusing) {
      counts_->refusing--;
    } else {
      if (state_ == State::Pending) counts_->pending--;
      counts_->live--;
    }
    state_ = State::Released;
    wake = counts_->freed_nolock();
  }
  if (wake) wake();
}

bool ConnSlot::evict() {
  tsa::Lock lk(counts_->mu);
  if (state_ != State::Pending) return false;
  // On its way out: it no longer holds a pending place, only a live one until it is closed.
  state_ = State::Leaving;
  counts_->pending--;
  return true;
}

std::shared_ptr<ConnSlot> ConnCounts::admit(const std::shared_ptr<ConnCounts>& self, bool* overBound,
                                            bool* needRoom) {
  tsa::Lock lk(self->mu);
  *overBound = false;
  *needRoom = false;
  if (self->maxConns && self->live >= self->maxConns) {
    if (self->refusing >= self->maxRefusing) return nullptr;
    *overBound = true;
    self->refusing++;
    return std::shared_ptr<ConnSlot>(new ConnSlot(self, ConnSlot::State::Refusing));
  }
  // The newcomer is admitted all the same, so pending exceeds its bound by one until the caller
  // evicts the oldest.
  if (self->maxPending && self->pending >= self->maxPending) *needRoom = true;
  self->live++;
  self->pending++;
  return std::shared_ptr<ConnSlot>(new ConnSlot(self, ConnSlot::State::Pending));
}

bool ConnCounts::pauseIfFull() {
  // Checking and marking under one lock means no place can be freed unnoticed in between.
  tsa::Lock lk(mu);
  if (!maxConns || !maxRefusing || live < maxConns || refusing < maxRefusing) return false;
  paused = true;
  return true;
}

std::function<void()> ConnCounts::freed_nolock() {
  if (!paused) return nullptr;
  // Cleared here, so one pause leads to one wake-up.
  paused = false;
  return roomFreed;
}

}  // namespace tcplisten
