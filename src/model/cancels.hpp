// The running transfers by identifier, so that POST "/cancel" can stop them: each transfer, whatever way it
// was started, holds a ticket under its identifier from its start until it ends, and races its work against
// the ticket's wait. cancel(id) ends the wait of every ticket under `id`; the transfer's work is then
// cancelled (terminal cancellation) exactly as when its caller goes away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/model/string_hash.hpp"

namespace portwick::model {

class CancelRegistry {
  struct Waiter;

 public:
  CancelRegistry() = default;
  CancelRegistry(const CancelRegistry&) = delete;
  CancelRegistry& operator=(const CancelRegistry&) = delete;

  // One running transfer's registration. Movable; the registry must outlive it.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { leave(); }

    // Completes when cancel() named this ticket's identifier. Must be awaited on the executor the ticket
    // was entered with. Cancelled itself before that (the race it is in ended otherwise, or its own caller
    // went away), it ends with the operation_aborted exception.
    boost::asio::awaitable<void> wait() const;
    // Whether cancel() has named this ticket.
    bool cancelled() const noexcept;

   private:
    friend class CancelRegistry;
    Ticket(CancelRegistry* registry, std::shared_ptr<Waiter> waiter) noexcept
        : registry_(registry), waiter_(std::move(waiter)) {}
    void leave() noexcept;

    CancelRegistry* registry_ = nullptr;
    std::shared_ptr<Waiter> waiter_;
  };

  // Registers a transfer under `id`; its wait runs on `executor`, the transfer's event loop (run by one
  // thread, so that the awaiting coroutine runs there alone); cancel() reaches it from any thread.
  Ticket enter(std::string id, const boost::asio::any_io_executor& executor);

  // Ends the wait of every ticket under `id` not named before; returns how many that were.
  std::size_t cancel(std::string_view id);

 private:
  void remove(const std::shared_ptr<Waiter>& waiter) noexcept;

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>, StringHash, std::equal_to<>> running_;
};

}  // namespace portwick::model
