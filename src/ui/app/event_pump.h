#pragma once
// The GUI's event pump: one long-lived task that reads a Bus subscription
// and hands the events on, in the order received, to a delivery function
// (the GUI controller posts them to its UI thread). It never waits for the
// receiver: each delivery carries every event that was already queued when
// the first of them arrived (at most one queue's worth), so a burst costs one
// hand-over per batch rather than one per event. The task ends when the
// subscription is closed or the pump is stopped.

#include <functional>
#include <vector>

#include "base/task.h"
#include "core/bus.h"

namespace ui {

class EventPump {
 public:
  using Deliver = std::function<void(std::vector<core::Event>)>;

  EventPump(core::Subscription sub, Deliver deliver);
  ~EventPump();
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  // Ends the task (a delivery in hand finishes first).
  void Stop();

 private:
  core::Subscription sub_;
  Deliver deliver_;
  base::Task task_;
};

}  // namespace ui
