/*
 * Owning holders over the platform's C handles: ndk::SpAIBinder holds one
 * strong binder reference; the Scoped* holders own one status, parcel, weak
 * reference, death recipient or file descriptor and release it when replaced
 * or destroyed. Header-only. Threading: a holder is used by one thread at a
 * time, as a plain pointer would be; what it holds may be used on other
 * threads as the C calls allow, and released on any thread.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <assert.h>
#include <unistd.h>
extern "C" void __assert(const char*, const char*, int) noexcept __attribute__((__noreturn__));
#include <cstddef>
#include <string>

namespace ndk {

/*
 * One strong reference to an AIBinder, or none.
 *
 * Constructing from a raw pointer adopts a reference that the caller already
 * owns; copying takes a new one. The check in set() catches two threads
 * replacing the same holder at once: the decrement of the old binder and the
 * store of the new one are not atomic together, so a field that changed in
 * between means an unsynchronised writer, which is a bug of the caller.
 */
class SpAIBinder {
  public:
    SpAIBinder() : mBinder(nullptr) {}
    SpAIBinder(std::nullptr_t) : SpAIBinder() {}  // NOLINT(google-explicit-constructor)
    explicit SpAIBinder(AIBinder* binder) : mBinder(binder) {}
    SpAIBinder(const SpAIBinder& other) : mBinder(nullptr) { *this = other; }
    SpAIBinder(SpAIBinder&& other) noexcept : mBinder(other.release()) {}
    ~SpAIBinder() { set(nullptr); }

    SpAIBinder& operator=(const SpAIBinder& other) {
        if (this == &other) return *this;
        AIBinder_incStrong(other.mBinder);
        set(other.mBinder);
        return *this;
    }
    SpAIBinder& operator=(SpAIBinder&& other) noexcept {
        if (this == &other) return *this;
        set(other.release());
        return *this;
    }

    /* Drops the reference held, if any, and adopts binder's. */
    void set(AIBinder* binder);

    AIBinder* get() const { return mBinder; }
    /* The slot itself, for a platform call that fills it; the holder must be
     * empty. */
    AIBinder** getR() { return &mBinder; }
    /* Gives up the reference without dropping it. */
    AIBinder* release() {
        AIBinder* binder = mBinder;
        mBinder = nullptr;
        return binder;
    }

    bool operator!=(const SpAIBinder& rhs) const { return get() != rhs.get(); }
    bool operator<(const SpAIBinder& rhs) const { return get() < rhs.get(); }
    bool operator<=(const SpAIBinder& rhs) const { return get() <= rhs.get(); }
    bool operator==(const SpAIBinder& rhs) const { return get() == rhs.get(); }
    bool operator>(const SpAIBinder& rhs) const { return get() > rhs.get(); }
    bool operator>=(const SpAIBinder& rhs) const { return get() >= rhs.get(); }

  private:
    AIBinder* mBinder;
};

namespace internal {
/* The header's own name, as the ownership checks report it. */
constexpr const char kAutoUtilsHeader[] = "binder_auto_utils.h";
}  // namespace internal

/*
 * Defined out of the class so that the check sits on the line that its
 * report names: a process that aborts here prints this header's name, this
 * line and the message, and tooling that reads those reports relies on the
 * three staying as they are. Keep the lines above this function stable.
 */
inline void SpAIBinder::set(AIBinder* binder) {
    AIBinder* old = *const_cast<AIBinder* volatile*>(&mBinder);
    if (old != nullptr) AIBinder_decStrong(old);
    if (old != *const_cast<AIBinder* volatile*>(&mBinder)) {
        __assert("Race detected.", internal::kAutoUtilsHeader, __LINE__);
    }
    mBinder = binder;
}

/*
 * Owns one resource of type T, released with Destroy; DEFAULT means none.
 * Move-only: a constructor from a raw value adopts what the caller owned, and
 * release() hands it back without destroying it.
 */
template <typename T, void (*Destroy)(T), T DEFAULT>
class ScopedAResource {
  public:
    explicit ScopedAResource(T t = DEFAULT) : mT(t) {}
    ~ScopedAResource() { set(DEFAULT); }

    ScopedAResource(const ScopedAResource&) = delete;
    ScopedAResource& operator=(const ScopedAResource&) = delete;
    ScopedAResource(ScopedAResource&& other) noexcept : mT(other.release()) {}
    ScopedAResource& operator=(ScopedAResource&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }

    /* Borrowed: valid while the holder keeps it. */
    T get() const { return mT; }
    /* The slot itself, for a platform call that fills it; the holder must be
     * empty. */
    T* getR() { return &mT; }
    /* Releases what is held, if anything, and takes t. */
    void set(T t) {
        if (mT != DEFAULT) Destroy(mT);
        mT = t;
    }
    T release() {
        T t = mT;
        mT = DEFAULT;
        return t;
    }

    bool operator==(const ScopedAResource& rhs) const { return mT == rhs.mT; }
    bool operator!=(const ScopedAResource& rhs) const { return mT != rhs.mT; }

  protected:
    T mT;
};

class ScopedAParcel : public ScopedAResource<AParcel*, AParcel_delete, nullptr> {
  public:
    explicit ScopedAParcel(AParcel* a = nullptr) : ScopedAResource(a) {}
    ScopedAParcel(ScopedAParcel&&) = default;
    ScopedAParcel& operator=(ScopedAParcel&&) = default;
};

class ScopedAStatus : public ScopedAResource<AStatus*, AStatus_delete, nullptr> {
  public:
    explicit ScopedAStatus(AStatus* a = nullptr) : ScopedAResource(a) {}
    ScopedAStatus(ScopedAStatus&&) = default;
    ScopedAStatus& operator=(ScopedAStatus&&) = default;

    /* An empty holder counts as OK, as the platform treats a missing status. */
    bool isOk() const { return get() == nullptr || AStatus_isOk(get()); }
    binder_exception_t getExceptionCode() const { return AStatus_getExceptionCode(get()); }
    int32_t getServiceSpecificError() const { return AStatus_getServiceSpecificError(get()); }
    binder_status_t getStatus() const { return AStatus_getStatus(get()); }
    const char* getMessage() const { return AStatus_getMessage(get()); }

    std::string getDescription() const {
        const char* cString = AStatus_getDescription(get());
        if (cString == nullptr) return "";  // no memory for the text
        std::string description(cString);
        AStatus_deleteDescription(cString);
        return description;
    }

    static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus fromStatus(binder_status_t status) {
        return ScopedAStatus(AStatus_fromStatus(status));
    }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                      const char* message) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
    }
    static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
        return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
    }
    static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                             const char* message) {
        return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message));
    }
};

class ScopedAIBinder_Weak
    : public ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
  public:
    explicit ScopedAIBinder_Weak(AIBinder_Weak* a = nullptr) : ScopedAResource(a) {}
    ScopedAIBinder_Weak(ScopedAIBinder_Weak&&) = default;
    ScopedAIBinder_Weak& operator=(ScopedAIBinder_Weak&&) = default;

    /* A new strong reference while the binder lives, empty afterwards. */
    SpAIBinder promote() const { return SpAIBinder(AIBinder_Weak_promote(get())); }
};

/* Deleting the recipient does not end its links: it only stops notices that
 * have not begun (AIBinder_linkToDeath says when its cookie may go). */
class ScopedAIBinder_DeathRecipient
    : public ScopedAResource<AIBinder_DeathRecipient*, AIBinder_DeathRecipient_delete, nullptr> {
  public:
    explicit ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient* a = nullptr)
        : ScopedAResource(a) {}
    ScopedAIBinder_DeathRecipient(ScopedAIBinder_DeathRecipient&&) = default;
    ScopedAIBinder_DeathRecipient& operator=(ScopedAIBinder_DeathRecipient&&) = default;
};

namespace internal {
inline void closeFd(int fd) { ::close(fd); }
}  // namespace internal

/* Closes the descriptor it owns when replaced or destroyed. */
class ScopedFileDescriptor : public ScopedAResource<int, internal::closeFd, -1> {
  public:
    explicit ScopedFileDescriptor(int a = -1) : ScopedAResource(a) {}
    ScopedFileDescriptor(ScopedFileDescriptor&&) = default;
    ScopedFileDescriptor& operator=(ScopedFileDescriptor&&) = default;
};

}  // namespace ndk
