/*
 * Renders an error and its chain of causes as text, either as one line joined by colons or as a
 * multi-line report with an indented cause section, and compares chains deeply.
 */
#include "lib/error.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

namespace radaz_ivozo {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

std::string Error::to_line() const {
  std::string line = message_;
  // For message a with causes b then c, the line is "a: b: c".
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    line += ": ";
    line += e->message();
  }
  return line;
}

namespace {

// Appends a message whose later lines continue under the first one's text.
void append_indented(std::string& out, std::string_view message, std::string_view continuation) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = message.find('\n', start);
    // When no newline is left, end is npos and substr takes the rest of the message.
    out.append(message.substr(start, end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    out.append(continuation);
    start = end + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out;
  append_indented(out, message_, "");
  std::vector<const Error*> causes;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) causes.push_back(e);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  // A single cause is indented by four spaces and not numbered. Several causes are numbered from 0
  // in a five-wide field, and their later lines continue under the seven columns of that prefix.
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes.front()->message(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "\n%5zu: ", i);
    out += number;
    append_indented(out, causes[i]->message(), "       ");
  }
  return out;
}

bool operator==(const Error& a, const Error& b) {
  if (a.message_ != b.message_) return false;
  // Equal only if both chains end at the same depth, with the causes compared recursively.
  if (!a.cause_ || !b.cause_) return a.cause_ == b.cause_;
  return *a.cause_ == *b.cause_;
}

}  // namespace radaz_ivozo
