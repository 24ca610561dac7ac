// Held: one reference of a layer above the transport that a connection keeps
// for it and lets go later, without knowing what it refers to. The layer
// that makes one gives the function that lets it go; a Held lets go once,
// when it is destroyed. Move-only; it allocates nothing.
#pragma once

#include <utility>

namespace hwsched::runtime {

class Held {
  public:
    using Drop = void (*)(void* object) noexcept;

    Held(void* object, Drop drop) : object_(object), drop_(drop) {}
    Held(Held&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)), drop_(other.drop_) {}
    Held& operator=(Held&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
            drop_ = other.drop_;
        }
        return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { reset(); }

  private:
    void reset() {
        if (object_ != nullptr) drop_(std::exchange(object_, nullptr));
    }

    void* object_;
    Drop drop_;
};

}  // namespace hwsched::runtime
