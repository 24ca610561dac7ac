// A move-only owner of one file descriptor.
//
// The descriptor is closed when the holder is destroyed or reset. A plain
// `int` never owns a descriptor in this code base: functions that borrow one
// take `int`, functions that take or hand over ownership use UniqueFd.
#pragma once

#include <unistd.h>

namespace hwsched::os {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership; the caller closes the returned descriptor.
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the held descriptor, if any, and takes `fd`. close() is not
    // retried on EINTR: Linux has released the descriptor either way, and a
    // retry could close one that another thread has just been given.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

static_assert(sizeof(UniqueFd) == sizeof(int), "UniqueFd must stay as small as the descriptor it holds");

}  // namespace hwsched::os
