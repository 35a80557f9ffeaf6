// A small result type: a value or an error, for operations that can fail.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace orvik {

// The wrapper marks an error, so Expected can tell it from a value even when T and E convert into
// each other.
template <class E>
struct Unexpected {
    E error;
};

// Decay means unexpected("text") yields Unexpected<const char*>, which converts into a std::string
// error.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

// Index 0 holds the value and index 1 the error; value() on an error, or error() on a value,
// throws std::bad_variant_access through std::get.
template <class T, class E>
class Expected {
  public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    template <class G>
    Expected(Unexpected<G> e) : state_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }

  private:
    std::variant<T, E> state_;
};

// Success without a value.
struct Ok {
    // All Ok values compare equal.
    friend bool operator==(Ok, Ok) = default;
};

}  // namespace orvik
