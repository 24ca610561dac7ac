/*
 * Interface objects over binders: shared ownership (ndk::SharedRefBase), the
 * binder interface base (ndk::ICInterface) and the user data that ties a
 * local binder to the interface object that it serves.
 *
 * Every interface object is made by shared creation, ndk::SharedRefBase::make:
 * storage from malloc, the constructor, then ref() for the first owner. Its
 * storage goes back with free when the last owner lets go.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <assert.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace ndk {

namespace internal {
constexpr const char kInterfaceUtilsHeader[] = "binder_interface_utils.h";
}  // namespace internal

/*
 * Shared ownership for interface objects.
 *
 * The object keeps a weak reference to itself; ref() hands out owners that
 * share one control block, made the first time ref() runs (guarded by a
 * once-flag, so concurrent first calls agree). The destructor checks the two
 * ways that ownership goes wrong: an object that was never owned through ref()
 * (made on the stack, or with a plain new), and an object destroyed while an
 * owner can still be had (deleted by hand while shared).
 * The two checks must stay on the lines that their reports name.
 */
class SharedRefBase {
  public:
    SharedRefBase() {}
    SharedRefBase(const SharedRefBase&) = delete;
    SharedRefBase& operator=(const SharedRefBase&) = delete;
    virtual ~SharedRefBase() { checkOwnership(); }

    std::shared_ptr<SharedRefBase> ref();
    std::shared_ptr<const SharedRefBase> ref() const;

    template <typename CHILD>
    std::shared_ptr<CHILD> ref() {
        return std::static_pointer_cast<CHILD>(ref());
    }

  private:
    void checkOwnership() {
        std::call_once(mFlagThis, [] {
            __assert("SharedRefBase: no ref created during lifetime", internal::kInterfaceUtilsHeader, __LINE__);
        });
        if (mThis.lock() != nullptr) {
            // Still lockable: some other owner shares the object being destroyed.
            __assert("SharedRefBase: destructed but still able to lock weak_ptr. Is this object double-owned?", internal::kInterfaceUtilsHeader, __LINE__);
        }
    }

  public:
    /* Shared creation: the only way to make an interface object. The caller
     * gets the first owner. ref() may then run on any thread, at once; the
     * object is destroyed on the thread that drops its last owner, which for
     * a service object held by its binder may be a platform thread
     * (binder_ibinder.h, AIBinder_Class_onDestroy). */
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        void* storage = malloc(sizeof(T));
        if (storage == nullptr) abort();
        T* t = ::new (storage) T(std::forward<Args>(args)...);
        return t->template ref<T>();
    }

    /* Storage came from malloc in make(). */
    static void operator delete(void* p) { free(p); }

  private:
    /* Objects are made by make() only; a plain new would pair the wrong
     * allocator with the free above. */
    static void* operator new(size_t) = delete;
    static void* operator new[](size_t) = delete;

    mutable std::once_flag mFlagThis;
    mutable std::weak_ptr<SharedRefBase> mThis;
};

inline std::shared_ptr<SharedRefBase> SharedRefBase::ref() {
    // The once-flag comes first: mThis is written only inside it, so reading
    // it after call_once returns never races with the first ref() of another
    // thread, and a caller that lost that race still gets the first owner.
    std::shared_ptr<SharedRefBase> thiz;
    std::call_once(mFlagThis, [&] {
        thiz = std::shared_ptr<SharedRefBase>(this, [](SharedRefBase* p) { delete p; });
        mThis = thiz;
    });
    if (thiz == nullptr) thiz = mThis.lock();
    return thiz;
}

inline std::shared_ptr<const SharedRefBase> SharedRefBase::ref() const {
    return const_cast<SharedRefBase*>(this)->ref();
}

/*
 * Base of every binder interface: a proxy answers through its remote binder,
 * a local object through the binder that it makes for itself.
 *
 * asBinder() returns a new strong reference for the caller, from any thread.
 * dump() and handleShellCommand() of a local object run on the platform's
 * threads, as its transactions do (binder_ibinder.h); the descriptors they
 * get stay the platform's.
 */
class ICInterface : public SharedRefBase {
  public:
    ICInterface() {}
    virtual ~ICInterface() {}

    virtual SpAIBinder asBinder() = 0;
    virtual bool isRemote() = 0;

    virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
        return STATUS_OK;
    }
    virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                               const char** /*argv*/, uint32_t /*argc*/) {
        return STATUS_OK;
    }

    /*
     * The user data of every local binder made for an interface object: one
     * owner of that object, held until the platform destroys the binder. So
     * the binder keeps its interface object alive, never the reverse.
     */
    class ICInterfaceData {
      public:
        std::shared_ptr<ICInterface> interface;

        /* The interface object behind a binder: empty for null or for a
         * binder without user data. */
        static std::shared_ptr<ICInterface> getInterface(AIBinder* binder);

        /* Binder class callbacks. */
        static void* onCreate(void* args);
        static void onDestroy(void* userData);
        static binder_status_t onDump(AIBinder* binder, int fd, const char** args,
                                      uint32_t numArgs);
        static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                                  const char** argv, uint32_t argc);
    };
};

inline std::shared_ptr<ICInterface> ICInterface::ICInterfaceData::getInterface(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    void* userData = AIBinder_getUserData(binder);
    if (userData == nullptr) return nullptr;
    return static_cast<ICInterfaceData*>(userData)->interface;
}

inline void* ICInterface::ICInterfaceData::onCreate(void* args) {
    // A binder made without an object has no interface: its callbacks then
    // answer STATUS_DEAD_OBJECT instead of crashing.
    if (args == nullptr) return nullptr;
    std::shared_ptr<ICInterface> interface = static_cast<ICInterface*>(args)->ref<ICInterface>();
    ICInterfaceData* data = new ICInterfaceData{std::move(interface)};
    return static_cast<void*>(data);
}

inline void ICInterface::ICInterfaceData::onDestroy(void* userData) {
    delete static_cast<ICInterfaceData*>(userData);
}

inline binder_status_t ICInterface::ICInterfaceData::onDump(AIBinder* binder, int fd,
                                                            const char** args, uint32_t numArgs) {
    std::shared_ptr<ICInterface> interface = getInterface(binder);
    if (interface == nullptr) return STATUS_DEAD_OBJECT;
    return interface->dump(fd, args, numArgs);
}

inline binder_status_t ICInterface::ICInterfaceData::handleShellCommand(AIBinder* binder, int in,
                                                                        int out, int err,
                                                                        const char** argv,
                                                                        uint32_t argc) {
    std::shared_ptr<ICInterface> interface = getInterface(binder);
    if (interface == nullptr) return STATUS_DEAD_OBJECT;
    return interface->handleShellCommand(in, out, err, argv, argc);
}

/*
 * Storage for a string being read by AParcel_readString: length counts the
 * terminating NUL, so the string becomes length - 1 characters. A null string
 * (-1) or a length of 0 is refused, which fails the read: std::string has no
 * null.
 */
inline bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
    if (length <= 0) return false;
    std::string* str = static_cast<std::string*>(stringData);
    str->resize(static_cast<size_t>(length) - 1);
    *buffer = &(*str)[0];
    return true;
}

/* A string longer than a signed 32-bit count cannot be described on the wire;
 * it is refused rather than written with a wrapped length. */
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::string& str) {
    if (str.size() > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;
    return AParcel_writeString(parcel, str.c_str(), static_cast<int32_t>(str.size()));
}

inline binder_status_t AParcel_readData(const AParcel* parcel, std::string* str) {
    return AParcel_readString(parcel, static_cast<void*>(str), AParcel_stdStringAllocator);
}

inline binder_status_t AParcel_writeData(AParcel* parcel, int32_t value) {
    return AParcel_writeInt32(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, int32_t* value) {
    return AParcel_readInt32(parcel, value);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, int64_t value) {
    return AParcel_writeInt64(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, int64_t* value) {
    return AParcel_readInt64(parcel, value);
}

}  // namespace ndk
