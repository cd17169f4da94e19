/*
 * The blocking Pop opens each batch and TryPop fills it without waiting, so a lone event goes out
 * at once.
 */
#include "ui/app/event_pump.h"

#include <chrono>
#include <utility>

namespace ui {

EventPump::EventPump(core::Subscription sub, Deliver deliver) : sub_(std::move(sub)), deliver_(std::move(deliver)) {
  // Long-lived: blocks in Pop for the life of the GUI.
  task_.Start([this](std::stop_token st) {
    while (auto first = sub_->Pop(st)) {
      std::vector<core::Event> batch;
      batch.reserve(core::Bus::kQueueCapacity);
      batch.push_back(std::move(*first));
      // The cap keeps a steady stream of events from holding back the delivery for ever.
      while (batch.size() < core::Bus::kQueueCapacity) {
        auto more = sub_->TryPop();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      deliver_(std::move(batch));
    }
  });
}

EventPump::~EventPump() { Stop(); }

void EventPump::Stop() { task_.Stop(std::chrono::seconds(5)); }

}  // namespace ui
