#pragma once

// An executable's command line is one table of options. Each row is written once (name,
// value name, default, help, check) and parsing, the checks, every error message and --help
// all read it, so adding an option is adding a row.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace radaz_ivozo::command_line {

// What a value may hold, and how a refused one is shown.
enum class Text : std::uint8_t {
  bytes,  // anything; quoted back as given
  utf8,   // text the program reads (names, durations, addresses): must be UTF-8
  path,   // a file name, which may hold any byte; refused as not UTF-8 rather than quoted back
};

// Why a value was refused: "invalid value '<value>' for '<option>': <why>", the value left
// out where it would not help (a user name of 70,000 bytes).
struct Refusal {
  std::string why;
  bool shows_value = true;
};
using Verdict = std::expected<void, Refusal>;

template <class Target>
struct Option {
  std::string_view name{};           // "--host"
  std::string_view value_name{};     // "<BROKER_HOST>"; empty for a flag
  std::string_view default_value{};  // read by `set` when the option is absent; shown in --help
  std::string_view help{};
  Text text = Text::bytes;
  std::array<std::string_view, 2> needs{};  // options that must be given with this one
  // May be given any number of times; `set` reads each value in command-line order.
  bool repeatable = false;
  // Reads a given value (empty for a flag) or the default into the target.
  Verdict (*set)(std::string_view value, Target& target) = nullptr;
  // When the option is absent and its value depends on other options: runs, instead of `set`
  // with the default, once every other option is in the target.
  void (*absent)(Target& target) = nullptr;
};

// Stores what a parser made of a value, or refuses the value with the parser's reason.
template <class T, class Field>
Verdict store(std::expected<T, std::string> parsed, Field& field) {
  if (!parsed) return std::unexpected(Refusal{std::move(parsed.error())});
  field = std::move(*parsed);
  return {};
}

// The table of an executable from pieces (the shared connection options among its own), in
// the order --help lists them.
template <class Target, std::size_t... N>
constexpr std::array<Option<Target>, (N + ...)> join(const Option<Target> (&... parts)[N]) {
  std::array<Option<Target>, (N + ...)> table{};
  std::size_t at = 0;
  ((std::copy(std::begin(parts), std::end(parts), table.begin() + at), at += N), ...);
  return table;
}

// What an executable says about itself beside its options.
struct Program {
  std::string_view positional{};  // "<SCHEMA>", required; empty when the program takes none
  std::string_view about{};       // a line under the usage in --help; empty: none
  std::string (*version)() = nullptr;  // the text of --version
};

// The process should end at once with this status: help or version printed (0), or the
// command line rejected (2, the error already on standard error).
struct ExitNow {
  int status;
};

namespace detail {

// An option as the parser sees it, without its target.
struct Row {
  std::string_view name;
  std::string_view value_name;
  std::string_view default_value;
  std::string_view help;
  Text text;
  std::array<std::string_view, 2> needs;
  bool repeatable;
  bool has_absent;
};

// Called with a value (given or the default) to set, or nullptr for the option's `absent`.
using Apply = std::function<Verdict(std::size_t row, const std::string_view* value)>;

std::variant<std::string, ExitNow> parse(int argc, char** argv, const Program& program, std::span<const Row> rows,
                                         const Apply& apply);

}  // namespace detail

// Fills `target` from the command line and returns the positional argument; or prints help,
// the version or the one error, and says how to exit.
template <class Target, std::size_t N>
std::variant<std::string, ExitNow> parse(int argc, char** argv, const Program& program,
                                         const std::array<Option<Target>, N>& table, Target& target) {
  std::vector<detail::Row> rows;
  rows.reserve(N);
  for (const Option<Target>& o : table) {
    rows.push_back({o.name, o.value_name, o.default_value, o.help, o.text, o.needs, o.repeatable, o.absent != nullptr});
  }
  return detail::parse(argc, argv, program, rows, [&](std::size_t row, const std::string_view* value) -> Verdict {
    if (value != nullptr) return table[row].set(*value, target);
    table[row].absent(target);
    return {};
  });
}

}  // namespace radaz_ivozo::command_line
