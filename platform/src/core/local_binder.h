/*
 * A binder made in this process by AIBinder_new: it carries its class and the
 * user data that the class's create callback returned, and serves
 * transactions by running the class's transaction callback on the calling
 * thread.
 */
#pragma once

#include "core/binder.h"
#include "core/binder_class.h"

namespace hwsched::core {

class LocalBinder final : public AIBinder {
  public:
    // Runs the create callback with args and returns the new binder with one
    // strong reference, or null when memory runs out (the destroy callback
    // has then run on the user data).
    static LocalBinder* make(const AIBinder_Class& clazz, void* args);

    bool isRemote() const override { return false; }
    bool isAlive() const override { return true; }
    binder_status_t ping() override { return STATUS_OK; }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override;
    // Death is a matter of other processes: a local binder dies with ours.
    binder_status_t linkToDeath(AIBinder_DeathRecipient*, void*) override {
        return STATUS_INVALID_OPERATION;
    }
    binder_status_t unlinkToDeath(AIBinder_DeathRecipient*, void*) override {
        return STATUS_INVALID_OPERATION;
    }
    bool servesClass(const AIBinder_Class& clazz) const override { return &clazz == &mClass; }
    void* userData() const override { return mUserData; }

    const AIBinder_Class& localClass() const { return mClass; }

  private:
    LocalBinder(const AIBinder_Class& clazz, void* userData)
        : AIBinder(&clazz), mClass(clazz), mUserData(userData) {}
    ~LocalBinder() override = default;

    void onLastStrongRef() override;

    const AIBinder_Class& mClass;
    void* const mUserData;  // owned by the class's callbacks, not by us
};

}  // namespace hwsched::core
