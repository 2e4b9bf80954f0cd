// The state shared by every handler and transfer: the progress registry, the running transfers by
// identifier (for POST "/cancel"), the turns and the budget of transfers started asynchronously, and where
// such transfers run. Made once and passed around as std::shared_ptr<AppState>; a transfer is started
// through start(), which makes its Transfer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/model/budget.hpp"
#include "src/model/cancels.hpp"
#include "src/model/registry.hpp"
#include "src/model/transfer.hpp"
#include "src/model/turns.hpp"

namespace portwick::model {

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  // How many transfers started asynchronously run at once (the others wait for a turn): the smallest
  // number at which twenty large downloads at once end as soon as with no bound (bench/async/bound.py).
  static constexpr std::size_t default_async_bound = 4;
  // What the transfers started asynchronously and not yet ended may keep of their requests together: 64
  // MiB, at least 64 KiB each (Budget::least), so about a thousand ordinary ones.
  static constexpr std::size_t default_async_line = std::size_t{64} << 20;

  explicit AppState(std::size_t budget = ProgressRegistry::default_budget,
                    std::size_t async_bound = default_async_bound,
                    std::size_t async_line = default_async_line)
      : registry(budget), turns(async_bound), async_line(async_line) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  ProgressRegistry registry;
  CancelRegistry cancels;
  Turns turns;
  // What asynchronous transfers keep of their requests from their start to their end.
  Budget async_line;

  // Starts the transfer `id`; the state must be held by a std::shared_ptr. Its entry is claimed (the
  // outcome an earlier transfer under `id` left, or will leave, is dropped) and its cancel ticket entered:
  //   - in its call (`keeps` none): on `here`, the loop of the request; never fails;
  //   - asynchronously (`keeps`: what it keeps of its request, in bytes): it takes its place in async_line
  //     first, and none is returned (nothing done) when there is no room; it then runs on the loop
  //     transfer_loop deals, its outcome is "queued" and its progress {no total, 0 bytes} ("Queued"; a
  //     poisoned registry is reported by the transfer itself).
  std::optional<Transfer> start(std::string id, const boost::asio::any_io_executor& here,
                                std::optional<std::size_t> keeps = std::nullopt);

  // Where a transfer started asynchronously runs: the service deals them to its event loops in turn, as
  // it deals connections. Set once, before the state is shared; unset, such a transfer runs on the loop of
  // the request that started it.
  using LoopSource = std::function<boost::asio::any_io_executor()>;
  void set_transfer_loops(LoopSource loops) { loops_ = std::move(loops); }
  boost::asio::any_io_executor transfer_loop(const boost::asio::any_io_executor& here) const {
    return loops_ ? loops_() : here;
  }

 private:
  LoopSource loops_;
};

}  // namespace portwick::model
