/*
 * The bytes that connections' receive buffers may hold together. Each
 * connection has an account; a buffer grows only when its account is given
 * the bytes first. When the budget is spent, the accounts that may be closed
 * (connections that peers made to us) and hold the most are closed first, so
 * that a peer that makes us hold a lot loses its connection before one that
 * holds little. A closed account's reader sees the end of its stream and
 * gives its bytes back as it closes.
 *
 * Threading: safe from any thread. An account's grow() and shrink() are
 * called by the thread that reads its connection; closing it happens from
 * whichever thread needed the room.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "transport/channel.h"

namespace hwsched::runtime {

class ReceiveBudget {
  public:
    explicit ReceiveBudget(size_t limit) : limit_(limit) {}
    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // The process's budget (kMaxReceiveBufferBytes); never destroyed.
    static ReceiveBudget& process();

    class Account {
      public:
        // `channel` is shut down when the account is closed to make room; it
        // must outlive the account. A null channel is never closed.
        Account(ReceiveBudget& budget, Channel* channel);
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;
        ~Account();

        // Takes `bytes` more from the budget. False when they cannot be had:
        // this account would hold the most of those that could be closed, or
        // it was closed already. Others may be closed to make room.
        [[nodiscard]] bool grow(size_t bytes);
        void shrink(size_t bytes);
        // The channel to shut down is now `channel` (a connection that moved
        // onto another channel); an account that is never closed stays so.
        void retarget(Channel* channel);
        size_t held() const { return held_.load(std::memory_order_relaxed); }
        bool closed() const { return closed_.load(std::memory_order_relaxed); }

      private:
        friend class ReceiveBudget;
        ReceiveBudget& budget_;
        Channel* channel_;  // guarded by the budget's mutex
        std::atomic<size_t> held_{0};
        std::atomic<bool> closed_{false};
    };

    size_t held() const { return total_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }
    // Accounts closed to make room since the budget was made.
    size_t closedCount() const { return closed_count_.load(std::memory_order_relaxed); }

  private:
    bool growSlow(Account* account, size_t bytes);

    const size_t limit_;
    std::atomic<size_t> total_{0};
    std::atomic<size_t> closed_count_{0};
    std::mutex mutex_;  // accounts_, and every decision to close one
    std::vector<Account*> accounts_;
};

}  // namespace hwsched::runtime
