// One transfer, from its start to its end: what it holds of the state under its identifier. Made only by
// AppState::start, it owns
//   - its registry entry (a claim: the identifier is used again, and its entry is kept while it runs),
//   - its cancel ticket (POST "/cancel" names it),
//   - for a transfer started asynchronously, its place in the state's budget and, once taken, its turn.
// Movable, not assignable. Everything it holds is given back when it is destroyed; finish() gives back the
// turn and the place earlier, in the order the transfer's end needs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/model/budget.hpp"
#include "src/model/cancels.hpp"
#include "src/model/registry.hpp"
#include "src/model/turns.hpp"

namespace portwick::model {

class AppState;

// Records a transfer's progress under its identifier. A copy may outlive the transfer (a body stream that
// its client still holds): it keeps the registry alive.
class Recorder {
 public:
  Recorder(std::shared_ptr<ProgressRegistry> registry, std::string id)
      : registry_(std::move(registry)), id_(std::move(id)) {}

  // Makes the entry exactly {total, bytes}; fails as ProgressRegistry::set does.
  boost::system::result<void, RegistryError> record(std::uint64_t bytes,
                                                    std::optional<std::uint64_t> total) const {
    return registry_->set(id_, bytes, total);
  }
  const std::string& id() const noexcept { return id_; }

 private:
  std::shared_ptr<ProgressRegistry> registry_;
  std::string id_;
};

class Transfer {
 public:
  Transfer(Transfer&&) noexcept = default;
  Transfer& operator=(Transfer&&) = delete;

  const std::string& id() const noexcept { return recorder_.id(); }
  // The loop the transfer runs on: its cancel ticket waits there.
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // Records {bytes, total} as the transfer's progress (ProgressRegistry::set).
  boost::system::result<void, RegistryError> record(std::uint64_t bytes,
                                                    std::optional<std::uint64_t> total) const {
    return recorder_.record(bytes, total);
  }
  const Recorder& recorder() const noexcept { return recorder_; }
  // The progress recorded under the identifier; none before the first record, or when the registry fails.
  std::optional<FileProgress> progress() const;

  // Completes when POST "/cancel" named the transfer; awaited on executor(). Cancelled itself first, it ends
  // with the operation_aborted exception (CancelRegistry::Ticket::wait).
  boost::asio::awaitable<void> cancelled() const { return ticket_.wait(); }

  // Waits for a turn among the transfers started asynchronously (Turns::take, `origin` naming the page),
  // then marks the transfer running. Cancelled while waiting, it ends with the operation_aborted exception.
  boost::asio::awaitable<void> take_turn(std::string origin);
  // The turn taken, to lend while the transfer moves nothing (empty before take_turn).
  Turns::Turn& turn() noexcept { return turn_; }

  // The transfer has ended, with `error` or without one: its turn is given back, then an asynchronous one
  // records its outcome (succeeded, or failed with `error`) and gives back its place in the budget. A
  // transfer started in its call records no outcome: its reply tells it.
  void finish(std::optional<std::string> error);

 private:
  friend class AppState;
  Transfer(std::shared_ptr<AppState> state, std::string id, boost::asio::any_io_executor executor);

  // Declared first, destroyed last: everything below points into it.
  std::shared_ptr<AppState> state_;
  Recorder recorder_;
  boost::asio::any_io_executor executor_;
  bool asynchronous_ = false;
  ProgressRegistry::Hold hold_;
  CancelRegistry::Ticket ticket_;
  Budget::Place place_;
  Turns::Turn turn_;
};

}  // namespace portwick::model
