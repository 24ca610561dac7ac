/*
 * A channel that passes every call on to the channel it wraps, for channels
 * that add one thing to another (a count while it lives, an observation):
 * they override only what they add to.
 *
 * Threading: as the wrapped channel's.
 */
#pragma once

#include <memory>
#include <utility>

#include "transport/channel.h"

namespace hwsched::runtime {

class ForwardingChannel : public Channel {
  public:
    explicit ForwardingChannel(std::unique_ptr<Channel> inner) : inner_(std::move(inner)) {}

    ssize_t trySend(const iovec* iov, int count, int fd) override {
        return inner_->trySend(iov, count, fd);
    }
    bool waitWritable(int timeout_ms) override { return inner_->waitWritable(timeout_ms); }
    ssize_t receive(uint8_t* buffer, size_t capacity, bool block, int* fd) override {
        return inner_->receive(buffer, capacity, block, fd);
    }
    int setReceiveTimeout(std::chrono::microseconds timeout) override {
        return inner_->setReceiveTimeout(timeout);
    }
    bool waitReadable(int timeout_ms) override { return inner_->waitReadable(timeout_ms); }
    int pollFd() const override { return inner_->pollFd(); }
    bool pollFdSignalsRoom() const override { return inner_->pollFdSignalsRoom(); }
    bool hasUnsignalled() override { return inner_->hasUnsignalled(); }
    bool spinForBytes() override { return inner_->spinForBytes(); }
    void shutdown() override { inner_->shutdown(); }
    PeerCredentials credentials() const override { return inner_->credentials(); }
    int startAttesting() override { return inner_->startAttesting(); }
    int adoptAttested() override { return inner_->adoptAttested(); }
    const char* transport() const override { return inner_->transport(); }

  private:
    std::unique_ptr<Channel> inner_;
};

}  // namespace hwsched::runtime
