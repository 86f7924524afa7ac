#pragma once

#include <cstdint>
#include <utility>

namespace Filtering {

// Intrusive reference count. It starts at 0: the first Ref brings it to 1, the last Ref deletes the
// object through the derived class's virtual destructor. Counts are plain integers; objects that share
// them are used from one thread at a time.
class RefCounted {
public:
    int32_t referenceCount = 0;
};

template <typename T>
class Ref {
public:
    Ref() = default;
    Ref(T* target) : pointer(target) { retain(pointer); }  // NOLINT: implicit like a plain pointer
    Ref(const Ref& other) : pointer(other.pointer) { retain(pointer); }
    Ref(Ref&& other) noexcept : pointer(std::exchange(other.pointer, nullptr)) {}
    ~Ref() { release(pointer); }

    // The new target is retained before the old one is released, so self-assignment is harmless.
    Ref& operator=(const Ref& other) {
        T* old = pointer;
        retain(other.pointer);
        pointer = other.pointer;
        release(old);
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            T* old = pointer;
            pointer = std::exchange(other.pointer, nullptr);
            release(old);
        }
        return *this;
    }

    void reset() {
        T* old = std::exchange(pointer, nullptr);
        release(old);
    }

    T* get() const { return pointer; }
    T* operator->() const { return pointer; }
    T& operator*() const { return *pointer; }
    explicit operator bool() const { return pointer != nullptr; }
    friend bool operator==(const Ref& a, const Ref& b) { return a.pointer == b.pointer; }

private:
    static void retain(T* target) {
        if (target != nullptr) {
            ++target->referenceCount;
        }
    }
    static void release(T* target) {
        if (target != nullptr && --target->referenceCount <= 0) {
            delete target;
        }
    }

    T* pointer = nullptr;
};

}  // namespace Filtering
