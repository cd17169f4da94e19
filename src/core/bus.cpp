/*
 * Fans each published event out to the subscribers' queues under one mutex, which gives the queues
 * the same order of events and keeps the subscriber list stable while it is walked.
 */
#include "core/bus.h"

#include <algorithm>

#include "logx/log.h"

namespace core {

std::shared_ptr<Bus> NewBus() { return std::make_shared<Bus>(); }

Subscription Bus::Subscribe() {
  auto q = std::make_shared<EventQueue>(kQueueCapacity);
  std::lock_guard lk(mu_);
  subs_.push_back(q);
  return q;
}

void Bus::Unsubscribe(const Subscription& q) {
  if (!q) return;
  {
    std::lock_guard lk(mu_);
    auto it = std::find(subs_.begin(), subs_.end(), q);
    if (it != subs_.end()) subs_.erase(it);
  }
  // Closed only after removal, so no publication writes into a closed queue.
  q->Close();
}

void Bus::Publish(std::string name, nlohmann::json data) {
  // The two null pointers leave the event without a typed record, so As<T>() returns nullptr for
  // it.
  publishEvent(Event{std::move(name), std::make_shared<const nlohmann::json>(std::move(data)), nullptr, nullptr});
}

void Bus::publishEvent(Event ev) {
  std::lock_guard lk(mu_);
  for (const auto& q : subs_) {
    if (!q->TryPush(ev)) {
      logx::Warn("事件订阅者消费过慢，丢弃事件", {{"event", ev.Name}});
    }
  }
}

}  // namespace core
