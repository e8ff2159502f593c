/*
 * Reads the plain forms of TOML a schema mostly uses into a flat QuickTree in one pass, returning
 * false at the first form it does not read so the piece can be handed to toml++. A cursor walks
 * the piece; members of the tables and arrays still open sit on a stack, and when a container
 * closes, commit copies its members to tree.members as one contiguous run that the container names
 * by first and count. The top-level keys before the first [[node_devices]] header form the root
 * table; each header opens an entry table, which is pushed onto entries when the next header or
 * the end of the text is reached. Offsets are base plus the position in the piece.
 */
#include "fake_spb/schema_reader/quick_tree.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace radaz_ivozo::fake_spb::schema_reader {

namespace {

// The only header form read; any other line starting with '[' fails.
constexpr std::string_view entry_header = "[[node_devices]]";
// Far deeper than any schema; the toml++ reading guards the rest.
constexpr int max_depth = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

// What may stand in a number or date-time as toml++ would read it; the token is then held to
// the few forms read here.
bool is_token_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; }

// Text outside strings may hold printable ASCII and tabs; anything else is left to toml++.
bool is_plain(char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

class Reader {
 public:
  Reader(std::string_view piece, std::uint32_t base, QuickTree& tree)
      : begin_(piece.data()), p_(piece.data()), end_(piece.data() + piece.size()), base_(base), tree_(tree) {}

  // table_start marks where the open top-level table's members begin on the stack. With entries
  // null, a header fails, so the whole piece must be a single table.
  bool run(QuickValue& root, std::vector<QuickValue>* entries) {
    std::vector<QuickMember>& stack = stack_;
    stack.clear();
    bool in_entry = false;
    std::size_t table_start = 0;
    // Between headers the stack holds only the open table's members, because nested containers
    // have already committed theirs.
    auto close_table = [&](QuickValue& table) {
      table.type = toml::node_type::table;
      commit(table, table_start);
    };
    QuickValue entry{};
    root = QuickValue{};
    root.offset = base_;
    bool root_closed = false;
    while (true) {
      skip_blanks();
      if (p_ == end_) break;
      const char c = *p_;
      // Blank lines and lines holding only a comment.
      if (c == '\n' || c == '\r' || c == '#') {
        if (!end_of_line()) return false;
        continue;
      }
      if (c == '[') {
        if (entries == nullptr || static_cast<std::size_t>(end_ - p_) < entry_header.size() ||
            std::string_view(p_, entry_header.size()) != entry_header) {
          return false;
        }
        // A header closes the entry before it or, the first time, the root; a root with no keys
        // closes with a count of 0.
        if (in_entry) {
          close_table(entry);
          entries->push_back(entry);
        } else if (!root_closed) {
          close_table(root);
          root_closed = true;
        }
        entry = QuickValue{};
        entry.offset = offset_of(p_);
        in_entry = true;
        table_start = stack.size();
        p_ += entry_header.size();
        // The header must end its line, so text after it other than a comment fails.
        if (!end_of_line()) return false;
        continue;
      }
      QuickMember member;
      // Only bare keys are read; a dotted or quoted key stops the key short and equals then fails.
      if (!key(member) || !equals() || !value(member.value, 0)) return false;
      // Checked once the value is read, when any nested members have left the stack, so only
      // sibling keys are compared.
      if (!unique(member, table_start)) return false;
      stack.push_back(member);
      if (!end_of_line()) return false;
    }
    // At the end of the text, whichever table is still open is closed; with no header seen, that
    // is the root.
    if (in_entry) {
      close_table(entry);
      entries->push_back(entry);
    } else if (!root_closed) {
      close_table(root);
    }
    return true;
  }

 private:
  std::uint32_t offset_of(const char* at) const { return base_ + static_cast<std::uint32_t>(at - begin_); }

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }

  // A comment, then the line break or the end of the text.
  bool end_of_line() {
    // Comments must be printable ASCII or tabs, and a '\r' not followed by '\n' fails.
    skip_blanks();
    if (p_ == end_) return true;
    if (*p_ == '#') {
      for (++p_; p_ != end_ && *p_ != '\n' && *p_ != '\r'; ++p_) {
        if (!is_plain(*p_)) return false;
      }
      if (p_ == end_) return true;
    }
    if (*p_ == '\r') {
      if (end_ - p_ < 2 || p_[1] != '\n') return false;
      p_ += 2;
      return true;
    }
    if (*p_ != '\n') return false;
    ++p_;
    return true;
  }

  // Blanks, line breaks and comments between the elements of an array.
  bool skip_in_array() {
    while (true) {
      skip_blanks();
      // The text ending inside an array fails.
      if (p_ == end_) return false;
      if (*p_ != '\n' && *p_ != '\r' && *p_ != '#') return true;
      if (!end_of_line()) return false;
    }
  }

  bool key(QuickMember& member) {
    const char* start = p_;
    while (p_ != end_ && is_bare_key_char(*p_)) ++p_;
    if (p_ == start) return false;
    member.key = start;
    member.key_length = static_cast<std::uint32_t>(p_ - start);
    member.key_offset = offset_of(start);
    return true;
  }

  bool equals() {
    skip_blanks();
    if (p_ == end_ || *p_ != '=') return false;
    ++p_;
    skip_blanks();
    return true;
  }

  // A key said twice in one table is a fault of the document.
  bool unique(const QuickMember& member, std::size_t table_start) const {
    // A linear scan over the table's earlier members on the stack.
    const std::string_view name(member.key, member.key_length);
    for (std::size_t i = table_start; i < stack_.size(); ++i) {
      if (std::string_view(stack_[i].key, stack_[i].key_length) == name) return false;
    }
    return true;
  }

  // Moves the members from `start` on in the stack to the tree, as the container's.
  void commit(QuickValue& container, std::size_t start) {
    // Inner containers commit before their parent, so children precede it in tree.members.
    // Example: {a = [1, 2]} writes 1 and 2 at indices 0 and 1, then member a at index 2, with the
    // table's first = 2 and count = 1.
    container.first = static_cast<std::uint32_t>(tree_.members.size());
    container.count = static_cast<std::uint32_t>(stack_.size() - start);
    tree_.members.insert(tree_.members.end(), stack_.begin() + static_cast<std::ptrdiff_t>(start), stack_.end());
    // The committed members leave the stack, leaving the enclosing container's members on top.
    stack_.resize(start);
  }

  bool value(QuickValue& v, int depth) {
    // depth rises by one for each enclosing inline table or array; past 64 the value fails.
    if (p_ == end_ || depth > max_depth) return false;
    v.offset = offset_of(p_);
    switch (*p_) {
      case '"':
      case '\'': return string(v);
      case '{': return inline_table(v, depth);
      case '[': return array(v, depth);
      case 't':
      case 'f': return boolean(v);
      // Anything else, including inf and nan, goes here, and fails unless it is a decimal number
      // or a date-time.
      default: return number_or_date(v);
    }
  }

  // One-line strings without escapes; a quote character tells basic from literal, and
  // neither may hold control characters.
  bool string(QuickValue& v) {
    const char quote = *p_;
    // Triple quotes open a multi-line string, which is not read here.
    if (end_ - p_ >= 3 && p_[1] == quote && p_[2] == quote) return false;
    const char* start = ++p_;
    while (p_ != end_ && *p_ != quote) {
      // A backslash fails in either kind of string, so even literal strings holding one go to
      // toml++.
      if (*p_ == '\\' || !is_plain(*p_)) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    v.type = toml::node_type::string;
    // chars points into the piece, so the tree's strings are only usable while that text lives.
    v.chars = start;
    v.count = static_cast<std::uint32_t>(p_ - start);
    ++p_;
    return true;
  }

  bool inline_table(QuickValue& v, int depth) {
    ++p_;
    const std::size_t start = stack_.size();
    skip_blanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      while (true) {
        QuickMember member;
        // Inline tables must stay on one line: a line break after '{' or ',' makes key fail, and
        // so does a trailing comma.
        if (!key(member) || !equals() || !value(member.value, depth + 1)) return false;
        if (!unique(member, start)) return false;
        stack_.push_back(member);
        skip_blanks();
        if (p_ == end_) return false;
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return false;
        ++p_;
        skip_blanks();
      }
    }
    v.type = toml::node_type::table;
    commit(v, start);
    return true;
  }

  // Arrays may span lines, hold comments and end with a comma; each element is stored as a member
  // with no key.
  bool array(QuickValue& v, int depth) {
    ++p_;
    const std::size_t start = stack_.size();
    while (true) {
      if (!skip_in_array()) return false;
      if (*p_ == ']') {
        ++p_;
        break;
      }
      QuickMember element{};
      if (!value(element.value, depth + 1)) return false;
      stack_.push_back(element);
      if (!skip_in_array()) return false;
      if (*p_ == ',') {
        ++p_;
      } else if (*p_ == ']') {
        ++p_;
        break;
      } else {
        return false;
      }
    }
    v.type = toml::node_type::array;
    commit(v, start);
    return true;
  }

  // Reads a run of token characters, stopping at a blank, ',', ']', '}' or '#'.
  std::string_view token() {
    const char* start = p_;
    while (p_ != end_ && is_token_char(*p_)) ++p_;
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
  }

  bool boolean(QuickValue& v) {
    const std::string_view word = token();
    // The token takes the whole word, so "trueish" fails rather than reading as true.
    if (word != "true" && word != "false") return false;
    v.type = toml::node_type::boolean;
    v.boolean = word == "true";
    return true;
  }

  bool number_or_date(QuickValue& v) {
    const std::string_view text = token();
    // Four digits and a dash mark a date.
    if (text.size() >= 5 && is_digit(text[0]) && is_digit(text[1]) && is_digit(text[2]) && is_digit(text[3]) &&
        text[4] == '-') {
      return date_time(text, v);
    }
    std::string_view digits = text;
    // The sign is set aside only for the shape checks below.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // No leading zeros, no underscores, no other bases: toml++ reads those, not this.
    std::size_t whole = 0;
    while (whole < digits.size() && is_digit(digits[whole])) ++whole;
    // "007" fails for its leading zero, "1_000" and "0x1F" fail below because of the characters
    // left after the digits, and ".5" fails here since no digit comes first.
    if (whole == 0 || (whole > 1 && digits[0] == '0')) return false;
    // std::from_chars does not take a leading '+', so only that sign is dropped; '-' is kept.
    const std::string_view unsigned_text = text[0] == '+' ? text.substr(1) : text;
    if (whole == digits.size()) {
      std::int64_t integer = 0;
      auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), integer);
      // An integer outside int64 sets ec and fails.
      if (ec != std::errc() || end != unsigned_text.data() + unsigned_text.size()) return false;
      v.type = toml::node_type::integer;
      v.integer = integer;
      return true;
    }
    // A fraction, an exponent or both.
    std::size_t at = whole;
    // nonzero records whether any digit of the mantissa is nonzero, so text such as "0.0" may read
    // as zero while nonzero digits that end up as zero or a subnormal double fail.
    bool nonzero = digits.substr(0, whole).find_first_not_of('0') != std::string_view::npos;
    if (at < digits.size() && digits[at] == '.') {
      const std::size_t from = ++at;
      while (at < digits.size() && is_digit(digits[at])) ++at;
      // "1." fails: a point must be followed by a digit.
      if (at == from) return false;
      nonzero = nonzero || digits.substr(from, at - from).find_first_not_of('0') != std::string_view::npos;
    }
    if (at < digits.size() && (digits[at] == 'e' || digits[at] == 'E')) {
      ++at;
      if (at < digits.size() && (digits[at] == '+' || digits[at] == '-')) ++at;
      const std::size_t from = at;
      while (at < digits.size() && is_digit(digits[at])) ++at;
      if (at == from) return false;
    }
    // Anything left over, as in "1.5x", fails.
    if (at != digits.size()) return false;
    double floating = 0;
    auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), floating);
    if (ec != std::errc() || end != unsigned_text.data() + unsigned_text.size()) return false;
    // Beyond the range of doubles, toml++'s own conversion decides.
    if (!std::isfinite(floating) || (nonzero && !std::isnormal(floating))) return false;
    v.type = toml::node_type::floating_point;
    v.floating = floating;
    return true;
  }

  // YYYY-MM-DDTHH:MM:SS, then Z, an offset or nothing (a local date-time). Dates or times
  // alone, fractions of seconds and the other separators are left to toml++.
  bool date_time(std::string_view text, QuickValue& v) {
    // Each 'd' stands for a digit and every other character must match as written.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd' ? !is_digit(text[i]) : text[i] != shape[i]) return false;
    }
    auto number = [&text](std::size_t at, std::size_t length) {
      unsigned value = 0;
      for (std::size_t i = at; i < at + length; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
      return value;
    };
    QuickDateTime dt{};
    const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // Month and day are checked against the month's length, with February one day longer in years
    // divisible by 4 but not by 100 unless also by 400.
    if (month < 1 || month > 12 || day < 1) return false;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    // A leap second (60) fails here.
    if (hour > 23 || minute > 59 || second > 59) return false;
    dt.year = static_cast<std::uint16_t>(year);
    dt.month = static_cast<std::uint8_t>(month);
    dt.day = static_cast<std::uint8_t>(day);
    dt.hour = static_cast<std::uint8_t>(hour);
    dt.minute = static_cast<std::uint8_t>(minute);
    dt.second = static_cast<std::uint8_t>(second);
    const std::string_view rest = text.substr(shape.size());
    // Z keeps offset_minutes at 0 from the zeroed dt.
    if (rest == "Z") {
      dt.has_offset = true;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && is_digit(rest[1]) && is_digit(rest[2]) &&
               rest[3] == ':' && is_digit(rest[4]) && is_digit(rest[5])) {
      const int offset_hours = (rest[1] - '0') * 10 + (rest[2] - '0');
      const int offset_minutes = (rest[4] - '0') * 10 + (rest[5] - '0');
      if (offset_hours > 23 || offset_minutes > 59) return false;
      dt.has_offset = true;
      // Example: "-05:30" gives (5*60+30)*-1 = -330.
      dt.offset_minutes = static_cast<std::int16_t>((offset_hours * 60 + offset_minutes) * (rest[0] == '-' ? -1 : 1));
    } else if (!rest.empty()) {
      return false;
    }
    v.type = toml::node_type::date_time;
    v.date_time = dt;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::uint32_t base_;
  QuickTree& tree_;
  // Members of the tables and arrays still open, innermost last.
  std::vector<QuickMember> stack_;
};

}  // namespace

// On false, tree may already hold members committed before the failure, and entries may hold
// entries closed before it.
bool read_quick(std::string_view piece, std::uint32_t base, QuickTree& tree, QuickValue& root,
                std::vector<QuickValue>* entries) {
  Reader reader(piece, base, tree);
  return reader.run(root, entries);
}

}  // namespace radaz_ivozo::fake_spb::schema_reader
