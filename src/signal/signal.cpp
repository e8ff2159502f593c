#include "signal/signal.hpp"

#include <csignal>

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

asio::awaitable<std::expected<Termination, Error>> wait_termination() {
  auto executor = co_await asio::this_coro::executor;
  // Never destroyed on purpose: destroying a signal set restores the default actions, and a
  // second signal during shutdown must not kill the process.
  static asio::signal_set* signals = nullptr;
  signals = new asio::signal_set(executor);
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
