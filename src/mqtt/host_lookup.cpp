#include "mqtt/host_lookup.hpp"

#include <map>
#include <system_error>
#include <thread>

#include <asio/error.hpp>
#include <asio/io_context.hpp>

namespace radaz_ivozo::mqtt {

namespace {

// The lookups that are running, by host and port.
struct Running {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<HostLookup>> lookups;

  // Never destroyed: a lookup thread may still end after the program has left main.
  static Running& process() {
    static Running* running = new Running();
    return *running;
  }
};

}  // namespace

std::shared_ptr<HostLookup> HostLookup::start(const std::string& host, std::uint16_t port) {
  Running& running = Running::process();
  std::shared_ptr<HostLookup> lookup;
  {
    std::lock_guard lock(running.mutex);
    auto [it, fresh] = running.lookups.try_emplace({host, port});
    if (!fresh) return it->second;
    it->second = lookup = std::make_shared<HostLookup>(host, port);
  }
  try {
    std::thread([lookup] { lookup->run(); }).detach();
  } catch (const std::system_error& e) {
    lookup->finish(e.code(), {});
  }
  return lookup;
}

void HostLookup::run() {
  // A resolver of its own: it resolves synchronously on this thread, and its context starts
  // no thread of its own.
  asio::io_context context(1);
  asio::ip::tcp::resolver resolver(context);
  std::error_code error;
  Results results =
      resolver.resolve(host_, std::to_string(port_), asio::ip::tcp::resolver::numeric_service, error);
  finish(error, std::move(results));
}

void HostLookup::finish(std::error_code error, Results results) {
  {
    // Attempts from now on look up afresh: addresses may change between attempts.
    Running& running = Running::process();
    std::lock_guard lock(running.mutex);
    auto it = running.lookups.find({host_, port_});
    if (it != running.lookups.end() && it->second.get() == this) running.lookups.erase(it);
  }
  decltype(waits_) waits;
  {
    std::lock_guard lock(mutex_);
    error_ = error;
    results_ = std::move(results);
    done_ = true;
    waits.swap(waits_);
  }
  for (auto& [id, wait] : waits) detail::PendingWait::complete(std::move(wait), {});
}

std::uint64_t HostLookup::next_id() {
  std::lock_guard lock(mutex_);
  return ++last_id_;
}

void HostLookup::add(std::uint64_t id, std::unique_ptr<detail::PendingWait> wait) {
  {
    std::lock_guard lock(mutex_);
    if (!done_) {
      waits_.emplace_back(id, std::move(wait));
      return;
    }
  }
  detail::PendingWait::complete(std::move(wait), {});
}

void HostLookup::withdraw(std::uint64_t id) {
  std::unique_ptr<detail::PendingWait> wait;
  {
    std::lock_guard lock(mutex_);
    // Not found: the lookup has ended and its completion is on its way.
    wait = detail::take_wait(waits_, id);
  }
  if (wait) detail::PendingWait::complete(std::move(wait), asio::error::operation_aborted);
}

}  // namespace radaz_ivozo::mqtt
