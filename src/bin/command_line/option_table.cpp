#include "option_table.hpp"

#include <cctype>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "lib/utf8.hpp"

namespace radaz_ivozo::command_line::detail {

namespace {

std::string label(const Row& row) {
  std::string text(row.name);
  if (!row.value_name.empty()) text.append(" ").append(row.value_name);
  return text;
}

std::string in_quotes(std::string_view value) { return "'" + std::string(value) + "'"; }

std::string program_name(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return "redodod";
  std::string_view path = argv[0];
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class Parser {
 public:
  Parser(int argc, char** argv, const Program& program, std::span<const Row> rows)
      : argc_(argc), argv_(argv), name_(program_name(argc, argv)), program_(program), rows_(rows) {}

  std::variant<std::string, ExitNow> run(const Apply& apply);

 private:
  std::string usage_line() const {
    std::string line = "Usage: " + name_ + " [OPTIONS]";
    if (!program_.positional.empty()) line.append(" ").append(program_.positional);
    return line;
  }

  std::string help_text() const;

  // A command-line error: one message, the usage line and where to find help, on standard
  // error; the caller exits with status 2.
  ExitNow reject(const std::string& message) const {
    std::string text = "error: " + message + "\n\n" + usage_line() + "\n\nFor more information, try '--help'.\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return ExitNow{2};
  }

  // The row that a CLI11 message ("--port: ...") is about: its name followed by neither a
  // letter nor '-', so that "--tls" is not "--tls-insecure".
  const Row& row_in(std::string_view what) const {
    for (const Row& row : rows_) {
      const std::string_view name = row.name;
      if (what.starts_with(name) &&
          (what.size() == name.size() || (what[name.size()] != '-' && !std::isalpha(static_cast<unsigned char>(what[name.size()])))))
        return row;
    }
    return rows_.front();
  }

  int argc_;
  char** argv_;
  std::string name_;
  const Program& program_;
  std::span<const Row> rows_;
};

std::string Parser::help_text() const {
  std::size_t width = 0;
  for (const Row& row : rows_) width = std::max(width, label(row).size());
  // Labels of options stand six columns in, behind the room of a short flag ("-h, ").
  auto line = [&](std::string head, std::string_view text) {
    if (!text.empty()) head.resize(6 + width + 2, ' '), head.append(text);
    return head + "\n";
  };
  std::string text = usage_line() + "\n\n";
  if (!program_.about.empty()) text.append(program_.about).append("\n\n");
  if (!program_.positional.empty()) text.append("Arguments:\n  ").append(program_.positional).append("\n\n");
  text += "Options:\n";
  for (const Row& row : rows_) {
    std::string help(row.help);
    if (!row.default_value.empty()) {
      if (!help.empty()) help += ' ';
      help.append("[default: ").append(row.default_value).append("]");
    }
    text += line("      " + label(row), help);
  }
  text += line("  -h, --help", "Print help");
  text += line("  -V, --version", "Print version");
  return text;
}

std::variant<std::string, ExitNow> Parser::run(const Apply& apply) {
  // CLI11 does the splitting (options anywhere, "--opt value" and "--opt=value", "--");
  // help, version, values and every message are ours, so that they read the same whatever
  // CLI11 version is installed.
  CLI::App app{"", name_};
  app.set_help_flag();
  std::string positional;
  if (!program_.positional.empty()) {
    std::string_view bare = program_.positional;
    if (bare.starts_with('<') && bare.ends_with('>')) bare = bare.substr(1, bare.size() - 2);
    app.add_option(std::string(bare), positional)->required();
  }
  struct Given {
    std::optional<std::string> value;
    std::vector<std::string> values;  // of a repeatable option
    bool flag = false;
  };
  std::vector<Given> given(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const std::string name(rows_[i].name);
    if (rows_[i].repeatable) {
      // One value per occurrence: "--group a b" leaves b to the positional or to an error.
      app.add_option(name, given[i].values)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      continue;
    }
    // A repeated option is refused rather than overridden.
    CLI::Option* option = rows_[i].value_name.empty() ? app.add_flag(name, given[i].flag) : app.add_option(name, given[i].value);
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  // Help and version win over every other fault (a missing positional included), as users
  // expect of these flags; words after "--" are never flags.
  for (int i = 1; i < argc_; ++i) {
    std::string_view w = argv_[i];
    if (w == "--") break;
    const bool help = w == "-h" || w == "--help";
    if (help || w == "-V" || w == "--version") {
      std::string text = help ? help_text() : program_.version();
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      return ExitNow{0};
    }
  }
  // CLI11 reads "--port=" as the option alone and takes the next word as its value, so that
  // "--host= x.toml" would swallow the schema path: an empty value after '=' is no value.
  for (int i = 1; i < argc_; ++i) {
    std::string_view w = argv_[i];
    if (w == "--") break;
    for (const Row& row : rows_) {
      if (row.value_name.empty()) continue;
      if (w.size() == row.name.size() + 1 && w.starts_with(row.name) && w.back() == '=') {
        return reject("a value is required for " + in_quotes(label(row)) + " but none was supplied");
      }
    }
  }
  std::vector<std::string> words;  // CLI11 takes them last word first
  for (int i = argc_ - 1; i >= 1; --i) words.emplace_back(argv_[i]);
  try {
    app.parse(words);
  } catch (const CLI::ExtrasError&) {
    auto extras = app.remaining();
    std::string first = extras.empty() ? "" : extras.front();
    return reject("unexpected argument " + in_quotes(first) + " found");
  } catch (const CLI::RequiredError&) {
    return reject("the following required arguments were not provided:\n  " + std::string(program_.positional));
  } catch (const CLI::ArgumentMismatch& e) {
    // CLI11 reports both a repeated option ("At Most 1 required but received 2") and an
    // option without its value ("1 required TEXT missing") as a mismatch.
    std::string_view what = e.what();
    const std::string option = label(row_in(what));
    if (what.find("missing") == std::string_view::npos) {
      return reject("the argument " + in_quotes(option) + " cannot be used multiple times");
    }
    return reject("a value is required for " + in_quotes(option) + " but none was supplied");
  } catch (const CLI::ParseError& e) {
    return reject(e.what());
  }

  auto is_given = [&](std::size_t i) {
    if (rows_[i].repeatable) return !given[i].values.empty();
    return rows_[i].value_name.empty() ? given[i].flag : given[i].value.has_value();
  };
  auto index_of = [&](std::string_view name) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].name == name) return i;
    }
    throw std::logic_error("an option needs " + std::string(name) + ", which is not in the table");
  };
  // In table order, so that of several faults the same one is always reported.
  std::vector<std::size_t> absent;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    if (!is_given(i)) {
      if (row.has_absent) {
        absent.push_back(i);
      } else if (!row.default_value.empty() && !apply(i, &row.default_value)) {
        throw std::logic_error("the default of " + std::string(row.name) + " is refused");
      }
      continue;
    }
    for (std::string_view need : row.needs) {
      if (!need.empty() && !is_given(index_of(need))) {
        return reject("the following required arguments were not provided:\n  " + label(rows_[index_of(need)]));
      }
    }
    std::vector<std::string_view> values;
    if (row.repeatable) {
      values.assign(given[i].values.begin(), given[i].values.end());
    } else {
      values.push_back(given[i].value ? std::string_view(*given[i].value) : std::string_view());
    }
    for (const std::string_view value : values) {
      auto not_utf8 = [&] { return reject("invalid UTF-8 was detected in the value of " + in_quotes(label(row))); };
      if (row.text == Text::utf8 && !is_valid_utf8(value)) return not_utf8();
      if (auto verdict = apply(i, &value); !verdict) {
        // A path is quoted back only when it is text.
        if (row.text == Text::path && !is_valid_utf8(value)) return not_utf8();
        const Refusal& refusal = verdict.error();
        return reject("invalid value " + (refusal.shows_value ? in_quotes(value) + " " : "") + "for " +
                      in_quotes(label(row)) + ": " + refusal.why);
      }
    }
  }
  for (std::size_t i : absent) (void)apply(i, nullptr);
  return positional;
}

}  // namespace

std::variant<std::string, ExitNow> parse(int argc, char** argv, const Program& program, std::span<const Row> rows,
                                         const Apply& apply) {
  return Parser(argc, argv, program, rows).run(apply);
}

}  // namespace radaz_ivozo::command_line::detail
