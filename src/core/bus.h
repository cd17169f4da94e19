#pragma once
// In-process publish and subscribe.
//
// Every change of the application state is announced as an Event on the one
// Bus of the process. Each subscriber reads its own bounded queue of 64
// events; a publisher never waits: an event that does not fit into a
// subscriber's queue is dropped for that subscriber alone (with a warning).
//
// An Event's payload is held once, immutable, and shared by all subscribers.
// It is always available as JSON with the camel-case keys that front ends
// forward (`Data`); when the publisher announced a typed record (Call
// snapshot payloads aside: UpdateStatus, CallPanelState, ...) that record is
// also kept and can be read with As<T>() without parsing.

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/queue.h"

namespace core {

struct Event {
  std::string Name;
  // The payload as JSON (an object for map payloads). Never null.
  std::shared_ptr<const nlohmann::json> Data;
  // The typed record the event was published with, or empty for map payloads.
  std::shared_ptr<const void> record;
  const std::type_info* recordType = nullptr;

  // The typed record when the event carries one of type T, else nullptr.
  template <typename T>
  const T* As() const {
    if (!record || !recordType || *recordType != typeid(T)) return nullptr;
    return static_cast<const T*>(record.get());
  }
  // Shorthand for Data->value(key, def) on object payloads.
  template <typename T>
  T Value(const std::string& key, T def) const {
    if (!Data || !Data->is_object()) return def;
    return Data->value(key, def);
  }
};

using EventQueue = base::BoundedQueue<Event>;
using Subscription = std::shared_ptr<EventQueue>;

class Bus {
 public:
  static constexpr std::size_t kQueueCapacity = 64;

  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A new queue with room for 64 events; read it with Pop until it ends.
  Subscription Subscribe();
  // Removes the queue, then closes it so a waiting reader sees the end.
  void Unsubscribe(const Subscription& q);

  // Offers the event to every subscriber without waiting.
  void Publish(std::string name, nlohmann::json data);
  // Publishes a typed record: Data is its JSON form, As<T>() returns it.
  template <typename T>
  void PublishRecord(std::string name, T rec) {
    auto p = std::make_shared<const T>(std::move(rec));
    auto j = std::make_shared<const nlohmann::json>(*p);
    publishEvent(Event{std::move(name), std::move(j), p, &typeid(T)});
  }

 private:
  void publishEvent(Event ev);

  std::mutex mu_;  // held for the whole of one publication
  std::vector<Subscription> subs_;
};

std::shared_ptr<Bus> NewBus();

}  // namespace core
