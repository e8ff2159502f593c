#pragma once

#include <memory>
#include <string>

namespace radaz_ivozo {

// The error value of every fallible operation that crosses a module: a message and an
// optional chain of causes, outermost first. Copies are cheap (the chain is shared).
class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  const std::string& message() const { return message_; }
  // The next error of the chain, or nullptr at its end.
  const Error* cause() const { return cause_.get(); }

  // Message and causes joined by ": ", for one-line reports of failed tasks.
  std::string to_line() const;
  // The multi-line report printed after "Error: " when the program ends with an error.
  std::string report() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace radaz_ivozo
