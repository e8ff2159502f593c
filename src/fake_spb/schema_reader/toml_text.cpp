/*
 * Works on raw TOML text beside the parser. position_at turns a byte offset into a 1-based line
 * and a column counted in code points. NestingScanner walks the text once as a rough tokenizer: it
 * tracks whether a key, a value or a separator comes next and keeps a stack of open inline tables
 * and arrays, so that it can estimate depth and collect top-level headers. find_nesting_beyond and
 * scan_layout run it and convert the offset where it stops into a position, and position_message
 * lays out an error around such a position.
 */
#include "fake_spb/schema_reader/toml_text.hpp"

#include <algorithm>
#include <vector>

namespace radaz_ivozo::fake_spb::schema_reader {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so skipping them counts one column per code
// point.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

TextPosition position_at(std::string_view text, std::size_t offset) {
  TextPosition where;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++where.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset && i < text.size(); ++i) {
    if (!is_continuation_byte(text[i])) ++where.column;
  }
  return where;
}

namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A tokenizer just precise enough to tell keys from values and to skip strings and comments.
// It never stops early on malformed text: whatever it misreads there, the reader rejects
// before reaching it.
class NestingScanner {
 public:
  NestingScanner(std::string_view text, std::size_t limit, std::vector<TableHeader>* headers = nullptr)
      : s_(text), limit_(limit), headers_(headers) {}

  // Returns the offset of the token that passed the limit, or nothing once the whole text is
  // scanned; blanks, line breaks and comments are consumed here, and every other byte goes to the
  // handler for the current expectation.
  std::optional<std::size_t> run() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        // Only at the top level does a line break end a key/value pair; inside arrays and inline
        // tables it counts as a blank.
        ++i_;
        if (frames_.empty()) {
          expect_ = Expect::Key;
          line_start_ = i_;
        }
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        // Only blanks have been passed since line_start_ when it is still set.
        const bool first_on_line = line_start_ != none;
        line_of_token_ = line_start_;
        line_start_ = none;
        if (expect_ == Expect::Key) {
          if (auto deep = on_key_position(c, first_on_line)) return deep;
        } else if (expect_ == Expect::Value) {
          if (auto deep = on_value_position(c)) return deep;
        } else {
          on_after_value(c);
        }
      }
    }
    return std::nullopt;
  }

 private:
  enum class Expect { Key, Value, AfterValue };
  struct Frame {
    bool inline_table;
    std::size_t depth;  // of the table or array itself
  };

  std::optional<std::size_t> on_key_position(char c, bool first_on_line) {
    const std::size_t start = i_;
    // A '[' in key position at the top level opens a header, and each key part counts two levels,
    // since `[[a.b]]` may make both a and b arrays of tables; `[a.b.c]` gives header_depth_ 6.
    if (frames_.empty() && c == '[') {
      const std::size_t line = line_of_token_;
      i_ += (i_ + 1 < s_.size() && s_[i_ + 1] == '[') ? 2 : 1;
      header_depth_ = 2 * skip_key();
      if (header_depth_ > limit_) return start;
      while (i_ < s_.size() && s_[i_] == ']') ++i_;
      if (headers_ != nullptr && first_on_line) headers_->push_back({line, s_.substr(start, i_ - start)});
      return std::nullopt;
    }
    if (is_bare_key_char(c) || c == '"' || c == '\'' || c == '.') {
      // A key adds its dotted parts to the depth of the table it sits in, which is the current
      // header's or the innermost frame's: under `[a]` (depth 2), `x.y = 1` gives value_depth_ 4.
      const std::size_t base = frames_.empty() ? header_depth_ : frames_.back().depth;
      value_depth_ = base + skip_key();
      if (value_depth_ > limit_) return start;
      // Without '=', the scanner stays in key position, so stray words in malformed text are
      // skipped as further keys.
      if (i_ < s_.size() && s_[i_] == '=') {
        ++i_;
        expect_ = Expect::Value;
      }
      return std::nullopt;
    }
    // A '}' in key position closes the inline table, which covers `{}` and a '}' right after a
    // comma.
    if (c == '}' && !frames_.empty()) {
      frames_.pop_back();
      expect_ = Expect::AfterValue;
    }
    ++i_;
    return std::nullopt;
  }

  std::optional<std::size_t> on_value_position(char c) {
    const std::size_t start = i_;
    switch (c) {
      case '"':
      case '\'':
        skip_string();
        expect_ = Expect::AfterValue;
        return std::nullopt;
      case '{':
        ++i_;
        frames_.push_back({true, value_depth_});
        expect_ = Expect::Key;
        return std::nullopt;
      case '[':
        ++i_;
        frames_.push_back({false, value_depth_});
        // An array is one level deeper than its key: with limit 3, `a = [[[1]]]` gives depths 2, 3
        // and 4 to the three brackets and stops at the third.
        if (++value_depth_ > limit_) return start;
        return std::nullopt;
      case ']':
      case '}':
      case ',':
        on_after_value(c);
        return std::nullopt;
      default:
        // A number, boolean or date-time: nothing in it nests.
        while (i_ < s_.size()) {
          const char d = s_[i_];
          if (d == ',' || d == ']' || d == '}' || d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '#') break;
          ++i_;
        }
        expect_ = Expect::AfterValue;
        return std::nullopt;
    }
  }

  void on_after_value(char c) {
    ++i_;
    // After a comma in an array, the element depth is reset to the array's depth plus one,
    // discarding the depth that a nested array in the previous element left behind.
    if (c == ',' && !frames_.empty()) {
      if (frames_.back().inline_table) {
        expect_ = Expect::Key;
      } else {
        value_depth_ = frames_.back().depth + 1;
        expect_ = Expect::Value;
      }
    } else if ((c == ']' || c == '}') && !frames_.empty()) {
      frames_.pop_back();
      expect_ = Expect::AfterValue;
    }
  }

  // Skips a possibly dotted key and the blanks around its parts; returns its part count.
  std::size_t skip_key() {
    std::size_t parts = 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (c == '.') {
        ++parts;
        ++i_;
      } else if (is_bare_key_char(c) || c == ' ' || c == '\t') {
        ++i_;
      } else {
        break;
      }
    }
    return parts;
  }

  // Skips a basic or literal string, single or multi-line, starting at its first quote.
  void skip_string() {
    const char quote = s_[i_];
    const bool basic = quote == '"';
    const std::string_view triple = basic ? std::string_view("\"\"\"") : std::string_view("'''");
    // In a multi-line string, a backslash in a basic string skips the next byte, and an
    // unterminated string runs to the end of the text.
    if (s_.substr(i_, 3) == triple) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (basic && s_[i_] == '\\') {
          i_ = std::min(i_ + 2, s_.size());
        } else if (s_.substr(i_, 3) == triple) {
          i_ += 3;
          // Up to two more quotes belong to the content: """a"""" ends with a quote.
          for (int extra = 0; extra < 2 && i_ < s_.size() && s_[i_] == quote; ++extra) ++i_;
          return;
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    // A single-line string ends at its closing quote or, if it is unterminated, before the line
    // break, so the next line is still scanned.
    while (i_ < s_.size() && s_[i_] != '\n') {
      const char c = s_[i_];
      if (basic && c == '\\') {
        ++i_;
        if (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        ++i_;
        if (c == quote) return;
      }
    }
  }

  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  std::string_view s_;
  std::size_t limit_;
  std::vector<TableHeader>* headers_;
  std::size_t i_ = 0;
  // The start of the current line while nothing but blanks stands on it at the top level.
  std::size_t line_start_ = 0;
  std::size_t line_of_token_ = none;
  Expect expect_ = Expect::Key;
  std::size_t header_depth_ = 0;
  std::size_t value_depth_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<TextPosition> find_nesting_beyond(std::string_view text, std::size_t limit) {
  NestingScanner scanner(text, limit);
  if (auto offset = scanner.run()) return position_at(text, *offset);
  return std::nullopt;
}

TextLayout scan_layout(std::string_view text, std::size_t limit) {
  TextLayout layout;
  NestingScanner scanner(text, limit, &layout.headers);
  if (auto offset = scanner.run()) layout.too_deep = position_at(text, *offset);
  return layout;
}

std::string position_message(std::string_view text, TextPosition where, std::string_view message) {
  // The offending line, without its line break.
  std::size_t start = 0;
  // Skips where.line - 1 line breaks; a line past the end leaves start at npos and the shown line
  // empty.
  for (std::uint32_t line = 1; line < where.line && start != std::string_view::npos; ++line) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  std::string_view line_text;
  if (start != std::string_view::npos && start <= text.size()) {
    line_text = text.substr(start);
    line_text = line_text.substr(0, line_text.find('\n'));
    // A CRLF ending is trimmed so that the carriage return is not printed.
    if (line_text.ends_with('\r')) line_text.remove_suffix(1);
  }

  const std::string number = std::to_string(where.line);
  const std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(where.column) + "\n";
  out += gutter + " |\n";
  out += number + " | ";
  out += line_text;
  out += "\n" + gutter + " | ";
  // Tabs are repeated so that the caret lines up however the terminal expands them.
  std::uint32_t column = 1;
  // Each code point before the column becomes a space, or a tab for a tab: column 4 on "\tab"
  // gives a tab, two spaces, then the caret.
  for (std::size_t i = 0; i < line_text.size() && column < where.column; ++i) {
    if (is_continuation_byte(line_text[i])) continue;
    out += line_text[i] == '\t' ? '\t' : ' ';
    ++column;
  }
  for (; column < where.column; ++column) out += ' ';
  out += "^\n";
  out += message;
  return out;
}

}  // namespace radaz_ivozo::fake_spb::schema_reader
