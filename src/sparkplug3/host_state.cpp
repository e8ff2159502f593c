/*
 * Parses a STATE payload with a hand-written scanner that moves one cursor through the text,
 * reading "online" and "timestamp" from the top-level object and checking every other value only
 * for shape. HostClock then tells current STATE messages from stale ones by keeping one atomic
 * maximum.
 */
#include "sparkplug3/host_state.hpp"

#include <charconv>
#include <optional>
#include <string>

namespace radaz_ivozo::sparkplug3 {

namespace {

// Deep enough for any real payload; a bound so that hostile nesting cannot exhaust the stack.
constexpr int kMaxDepth = 32;

// A reader of the JSON the STATE topic carries: the top-level object's two keys are read,
// every other value is checked and skipped.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<HostState, Error> host_state() {
    skip_space();
    if (!take('{')) return fail("expected a JSON object");
    std::optional<bool> online;
    std::optional<std::int64_t> timestamp;
    skip_space();
    if (!take('}')) {
      for (;;) {
        skip_space();
        std::string key;
        if (!string(&key)) return fail("expected a key");
        skip_space();
        if (!take(':')) return fail("expected ':'");
        skip_space();
        if (key == "online") {
          // A prefix test only: in "truex" the cursor stops after "true" and the later check for
          // ',' or '}' fails. A repeated key overwrites the earlier value.
          if (text_.substr(at_).starts_with("true")) {
            online = true;
            at_ += 4;
          } else if (text_.substr(at_).starts_with("false")) {
            online = false;
            at_ += 5;
          } else {
            return fail("\"online\" is not a boolean");
          }
        } else if (key == "timestamp") {
          auto number = integer();
          if (!number) return fail("\"timestamp\" is not a non-negative integer");
          timestamp = *number;
        } else if (!value(0)) {
          return fail("invalid value of \"" + key + "\"");
        }
        skip_space();
        if (take('}')) break;
        if (!take(',')) return fail("expected ',' or '}'");
      }
    }
    skip_space();
    if (at_ != text_.size()) return fail("text after the object");
    // Missing keys are checked only once the whole text has parsed, so a syntax error is the one
    // reported.
    if (!online) return std::unexpected(Error("invalid STATE payload: no \"online\""));
    if (!timestamp) return std::unexpected(Error("invalid STATE payload: no \"timestamp\""));
    return HostState{*online, *timestamp};
  }

 private:
  // The byte named is the cursor, where reading stopped, counted from 0.
  std::unexpected<Error> fail(const std::string& what) const {
    return std::unexpected(Error("invalid STATE payload: " + what + " at byte " + std::to_string(at_)));
  }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // A string; its content (escapes kept as written, enough for comparing keys) into `out`.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (at_ == text_.size()) return false;
        if (out != nullptr) out->push_back(c);
        const char e = text_[at_++];
        if (std::string_view("\"\\/bfnrtu").find(e) == std::string_view::npos) return false;
        if (out != nullptr) out->push_back(e);
        continue;
      }
      if (out != nullptr) out->push_back(c);
    }
    return false;
  }

  std::optional<std::int64_t> integer() {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text_.data() + at_, text_.data() + text_.size(), value);
    // from_chars takes no leading '+' and reports a value beyond int64 as an error; both give no
    // value.
    if (ec != std::errc() || value < 0) return std::nullopt;
    const std::size_t after = static_cast<std::size_t>(end - text_.data());
    // A fraction or an exponent: not a count of milliseconds.
    if (after < text_.size() && (text_[after] == '.' || text_[after] == 'e' || text_[after] == 'E')) return std::nullopt;
    at_ = after;
    return value;
  }

  bool value(int depth) {
    // Nesting deeper than kMaxDepth is refused rather than read further.
    if (depth > kMaxDepth || at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return string(nullptr);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      skip_space();
      if (take(close)) return true;
      for (;;) {
        skip_space();
        if (c == '{') {
          if (!string(nullptr)) return false;
          skip_space();
          if (!take(':')) return false;
          skip_space();
        }
        if (!value(depth + 1)) return false;
        skip_space();
        if (take(close)) return true;
        if (!take(',')) return false;
      }
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_).starts_with(word)) {
        at_ += word.size();
        return true;
      }
    }
    // A number: sign, digits, fraction, exponent.
    const std::size_t start = at_;
    take('-');
    while (at_ < text_.size() && std::string_view("0123456789.eE+-").find(text_[at_]) != std::string_view::npos) ++at_;
    // Accepts any run of digits, signs, dots and exponent letters that ends in a digit; the
    // number's value is never used, only where it ends.
    return at_ > start && text_[at_ - 1] >= '0' && text_[at_ - 1] <= '9';
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::expected<HostState, Error> parse_host_state(std::string_view payload) {
  // An empty payload gets its own message instead of "expected a JSON object at byte 0".
  if (payload.empty()) return std::unexpected(Error("invalid STATE payload: empty"));
  return Reader(payload).host_state();
}

// A compare-and-swap loop keeping the maximum: a failed exchange reloads newest and the test runs
// again, so a larger stamp stored meanwhile makes this one stale. Ties are current: with newest
// 100, accept(100) is true and accept(99) false, so two nodes taking the same retained message
// both act on it.
bool HostClock::accept(std::int64_t timestamp) {
  std::int64_t newest = newest_.load();
  while (timestamp >= newest) {
    if (newest_.compare_exchange_weak(newest, timestamp)) return true;
  }
  return false;
}

}  // namespace radaz_ivozo::sparkplug3
