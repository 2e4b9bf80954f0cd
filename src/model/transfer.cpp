#include "src/model/transfer.hpp"

#include <utility>

#include "src/model/app_state.hpp"

namespace portwick::model {

Transfer::Transfer(std::shared_ptr<AppState> state, std::string id, boost::asio::any_io_executor executor)
    : state_(state),
      // Shares the state's ownership, pointing at its registry.
      recorder_(std::shared_ptr<ProgressRegistry>(state, &state->registry), std::move(id)),
      executor_(std::move(executor)) {}

std::optional<FileProgress> Transfer::progress() const {
  auto found = state_->registry.get(id());
  return found ? std::move(*found) : std::nullopt;
}

boost::asio::awaitable<void> Transfer::take_turn(std::string origin) {
  turn_ = co_await state_->turns.take(std::move(origin));
  hold_.set_outcome(Outcome{Phase::running, {}});
}

void Transfer::finish(std::optional<std::string> error) {
  turn_ = {};
  if (!asynchronous_) {
    return;
  }
  if (error) {
    hold_.set_outcome(Outcome{Phase::failed, std::move(*error)});
  } else {
    hold_.set_outcome(Outcome{Phase::succeeded, {}});
  }
  place_.release();
}

std::optional<Transfer> AppState::start(std::string id, const boost::asio::any_io_executor& here,
                                        std::optional<std::size_t> keeps) {
  if (!keeps) {
    Transfer transfer(shared_from_this(), std::move(id), here);
    transfer.hold_ = registry.claim(transfer.id(), Outcome{});
    transfer.ticket_ = cancels.enter(transfer.id(), here);
    return transfer;
  }
  std::optional<Budget::Place> place = async_line.take(*keeps);
  if (!place) {
    return std::nullopt;
  }
  Transfer transfer(shared_from_this(), std::move(id), transfer_loop(here));
  transfer.asynchronous_ = true;
  transfer.place_ = std::move(*place);
  transfer.hold_ = registry.claim(transfer.id(), Outcome{Phase::queued, {}});
  (void)registry.set(transfer.id(), 0, std::nullopt);
  transfer.ticket_ = cancels.enter(transfer.id(), transfer.executor());
  return transfer;
}

}  // namespace portwick::model
