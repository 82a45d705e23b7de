#pragma once
// Events of the in-process bus: a domain (the announcing area: "device_manager", "schedule",
// "config", "prime", "energy_price"), a class (the kind of change within it) and an optional
// payload.
//
//   bus.Publish(event::NewWithPayload("device_manager", "state", StateUpdate{id, state}));
//   if (auto update = e.PayloadAs<StateUpdate>()) Handle(*update);   // null for another type
//
// Events and payloads are immutable and shared: every subscriber gets the same payload object, so
// nobody may change it and nobody has to copy it. A payload is read through its type: asking for
// another type gives null, never a crash. Payloads compare by value (their operator==), which is
// what the payload filter and the reporting of changes rely on. Thread-safe to share and read.
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace brackenfold::event {

class Payload {
 public:
  // No payload.
  Payload() = default;

  // Pointers would compare by identity, so payloads are values.
  template <typename T, typename V = std::decay_t<T>>
    requires std::equality_comparable<V> && (!std::is_pointer_v<V>) && (!std::same_as<V, Payload>)
  static Payload Of(T&& value) {
    Payload p;
    p.value_ = std::make_shared<const Holder<V>>(std::forward<T>(value));
    return p;
  }

  bool Empty() const { return value_ == nullptr; }

  // The value when it is a T; null when there is none or it is of another type.
  template <typename T>
  std::shared_ptr<const T> As() const {
    if (!value_ || value_->Type() != typeid(T)) return nullptr;
    return std::shared_ptr<const T>(value_, &static_cast<const Holder<T>&>(*value_).value);
  }

  // Deep equality: both empty, or of the same type and equal by that type's operator==.
  friend bool operator==(const Payload& a, const Payload& b) {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return a.value_->Equals(*b.value_);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const std::type_info& Type() const = 0;
    virtual bool Equals(const Base& other) const = 0;
  };
  template <typename V>
  struct Holder final : Base {
    template <typename U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    const std::type_info& Type() const override { return typeid(V); }
    bool Equals(const Base& other) const override {
      return other.Type() == typeid(V) && static_cast<const Holder&>(other).value == value;
    }
    const V value;
  };

  std::shared_ptr<const Base> value_;
};

class Event {
 public:
  Event(std::string domain, std::string cls, Payload payload = {})
      : data_(std::make_shared<const Data>(
            Data{std::move(domain), std::move(cls), std::move(payload)})) {}

  const std::string& Domain() const { return data_->domain; }
  const std::string& Class() const { return data_->cls; }
  bool HasPayload() const { return !data_->payload.Empty(); }
  const Payload& GetPayload() const { return data_->payload; }
  template <typename T>
  std::shared_ptr<const T> PayloadAs() const {
    return data_->payload.As<T>();
  }

 private:
  struct Data {
    std::string domain;
    std::string cls;
    Payload payload;
  };
  std::shared_ptr<const Data> data_;  // never null; copies share it
};

inline Event New(std::string domain, std::string cls) {
  return Event(std::move(domain), std::move(cls));
}

template <typename T>
Event NewWithPayload(std::string domain, std::string cls, T&& payload) {
  return Event(std::move(domain), std::move(cls), Payload::Of(std::forward<T>(payload)));
}

// A test of an event. Filters run on the publisher's thread under the bus's read lock, so they
// must be quick and must not call back into the bus.
using Filter = std::function<bool(const Event&)>;

Filter WaitForDomain(std::string domain);
Filter WaitForClass(std::string cls);
// Accepts an event with a payload of the same type that equals `value`; rejects an event without
// payload or with a payload of another type.
template <typename T>
Filter WaitForPayload(T&& value) {
  return [want = Payload::Of(std::forward<T>(value))](const Event& e) {
    return e.HasPayload() && e.GetPayload() == want;
  };
}
// Every filter accepts, asked in order up to the first rejection; none given accepts.
Filter And(std::vector<Filter> filters);
// Some filter accepts, asked in order up to the first acceptance; none given rejects.
Filter Or(std::vector<Filter> filters);

// True when every filter accepts (asked in order up to the first rejection).
bool Accepts(const std::vector<Filter>& filters, const Event& event);

}  // namespace brackenfold::event
