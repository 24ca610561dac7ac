/*
 * The binder object model: what every AIBinder is, how it is counted, and
 * where a local binder and a proxy differ.
 *
 * Contract for subclasses (the local binder in local_binder.h, the runtime's
 * proxy in platform/src/runtime/):
 *
 * Counting
 *   - An object starts with one strong reference (its maker's) and one weak
 *     reference that stands for "strong references exist".
 *   - When the strong count drops to zero, onLastStrongRef() runs exactly
 *     once, on the thread that dropped the last reference, with no lock of
 *     this file held; then that stand-in weak reference is dropped.
 *   - The memory is freed (delete through the virtual destructor) when the
 *     weak count drops to zero. So an AIBinder_Weak or a table entry that
 *     holds a weak reference may keep a pointer safely after the strong
 *     count reached zero; it only may not use the object's services.
 *   - tryIncStrong() increments only while the count is not zero: it never
 *     revives an object whose onLastStrongRef() has begun. Weak promotion
 *     uses it, and so must any table lookup (the runtime's proxy table): a
 *     lookup that finds an entry whose tryIncStrong() fails treats it as
 *     absent, and onLastStrongRef() removes the entry only if it still names
 *     this object.
 *   - incStrong() on an object whose strong count is zero, and a count that
 *     would go below zero, are caller bugs and abort with a message.
 *   - All counts are atomic; counting is safe from any thread.
 *
 * Class
 *   - associateClass() sets the class once, when servesClass() agrees, and
 *     never replaces it with a different class. A local binder is made with
 *     its class and serves only that class (the same AIBinder_Class object,
 *     not merely one with an equal descriptor: its user data is meaningful
 *     only to the code that defined the class). A proxy serves every class
 *     whose descriptor equals the remote object's.
 *
 * Transactions
 *   - transact() receives the request positioned at its start and a reply
 *     that is empty; both are non-null. For FLAG_ONEWAY the caller discards
 *     the reply. The result is the transport status of the whole
 *     transaction. The C call AIBinder_transact owns the request and reply
 *     parcels around it (consumes the request, hands the reply back).
 *   - A local binder runs its class's transaction callback on the calling
 *     thread. The runtime calls it from a pool thread with the caller's
 *     identity set through ScopedCallingIdentity (calling_identity.h).
 *
 * Stability
 *   - markVintf() records that the object serves a stable vendor interface;
 *     isVintf() reads it. The runtime may carry the mark to proxies.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <atomic>
#include <cstdint>

namespace hwsched::core {

// Aborts the process with a message on stderr. For this platform's own broken
// invariants and for caller bugs that would otherwise corrupt memory; never
// for anything that a peer sends.
[[noreturn]] void fatal(const char* message);

}  // namespace hwsched::core

struct AIBinder {
  public:
    AIBinder(const AIBinder&) = delete;
    AIBinder& operator=(const AIBinder&) = delete;

    // Strong references. decStrong() of the last one runs onLastStrongRef().
    void incStrong();
    [[nodiscard]] bool tryIncStrong();
    void decStrong();
    // Weak references: keep the memory, not the object's services.
    void incWeak();
    void decWeak();
    // For debugging and tests only: the count may change at once.
    int32_t strongCount() const { return mStrong.load(std::memory_order_relaxed); }
    int32_t weakCount() const { return mWeak.load(std::memory_order_relaxed); }

    // True when the binder now has clazz (it serves it); see the contract.
    [[nodiscard]] bool associateClass(const AIBinder_Class* clazz);
    const AIBinder_Class* getClass() const { return mClass.load(std::memory_order_acquire); }

    void markVintf() { mVintf.store(true, std::memory_order_release); }
    bool isVintf() const { return mVintf.load(std::memory_order_acquire); }

    virtual bool isRemote() const = 0;
    virtual bool isAlive() const = 0;
    [[nodiscard]] virtual binder_status_t ping() = 0;
    [[nodiscard]] virtual binder_status_t dump(int fd, const char** args, uint32_t numArgs) = 0;
    [[nodiscard]] virtual binder_status_t transact(transaction_code_t code, const AParcel& request,
                                                   AParcel* reply, binder_flags_t flags) = 0;
    [[nodiscard]] virtual binder_status_t linkToDeath(AIBinder_DeathRecipient* recipient,
                                                      void* cookie) = 0;
    [[nodiscard]] virtual binder_status_t unlinkToDeath(AIBinder_DeathRecipient* recipient,
                                                        void* cookie) = 0;
    // Whether this object may take clazz as its class.
    virtual bool servesClass(const AIBinder_Class& clazz) const = 0;
    // The create callback's result for a local binder; null for a proxy.
    virtual void* userData() const { return nullptr; }
    // What the object serves: its class's descriptor here; a proxy knows
    // the remote object's without a class. Null when there is neither.
    virtual const char* interfaceDescriptor() const;

  protected:
    // clazz may be null (a proxy learns its class on association).
    explicit AIBinder(const AIBinder_Class* clazz) : mClass(clazz) {}
    // Only decWeak() deletes.
    virtual ~AIBinder();

    // Runs once, when the strong count reaches zero.
    virtual void onLastStrongRef() = 0;

  private:
    std::atomic<int32_t> mStrong{1};
    std::atomic<int32_t> mWeak{1};
    std::atomic<const AIBinder_Class*> mClass;
    std::atomic<bool> mVintf{false};
};
