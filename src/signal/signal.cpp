#include "signal/signal.hpp"

#include <csignal>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace radaz_ivozo::signal {

std::string_view received_line(Termination signal) {
  switch (signal) {
    case Termination::Interrupt: return "receive SIGINT signal";
    case Termination::Terminate: return "receive SIGTERM signal";
    case Termination::Hangup: return "receive SIGUP signal";
    case Termination::Quit: return "receive SIGQUIT signal";
  }
  return "";
}

namespace {

// Never destroyed on purpose: destroying a signal set restores the default actions, and a
// second signal during shutdown must not kill the process.
asio::signal_set* signals = nullptr;

}  // namespace

std::expected<void, Error> prepare_termination_wait(const asio::any_io_executor& executor) {
  if (signals != nullptr) return {};
  try {
    signals = new asio::signal_set(executor);
  } catch (const std::system_error& e) {
    // The first signal set of the process opens a pipe: EMFILE when the descriptors are gone.
    return std::unexpected(Error("wait signal error", Error(e.code().message())));
  }
  return {};
}

asio::awaitable<std::expected<Termination, Error>> wait_termination() {
  if (auto prepared = prepare_termination_wait(co_await asio::this_coro::executor); !prepared) {
    co_return std::unexpected(prepared.error());
  }
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    asio::error_code ec;
    signals->add(number, ec);
    if (ec) co_return std::unexpected(Error("wait signal error", Error(ec.message())));
  }
  auto [ec, number] = co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(Error("wait signal error", Error(ec.message())));
  switch (number) {
    case SIGINT: co_return Termination::Interrupt;
    case SIGTERM: co_return Termination::Terminate;
    case SIGHUP: co_return Termination::Hangup;
    default: co_return Termination::Quit;
  }
}

}  // namespace radaz_ivozo::signal
