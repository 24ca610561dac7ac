/*
 * Concurrent first calls of asBinder on a new stub make one binder object.
 */
#include <aidl/vendor/zelto/hardware/hwsched/BnSchedAidlInterface.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "recording_service.h"

namespace {

using hwsched_test::RecordingService;

/* Counts the binder objects the stub makes. */
class CountingService : public RecordingService {
  public:
    int made = 0;  // written under the stub's mutex

  protected:
    ndk::SpAIBinder createBinder() override {
        ++made;
        return RecordingService::createBinder();
    }
};

/* Lets both threads go at once, so that their first calls overlap as far as
 * the scheduler allows; each round is a fresh stub. */
TEST(StubConcurrency, TwoThreadsAskingANewStubGetOneBinder) {
    for (int round = 0; round < 200; ++round) {
        std::shared_ptr<CountingService> service = ndk::SharedRefBase::make<CountingService>();
        std::mutex mutex;
        std::condition_variable go;
        bool started = false;
        ndk::SpAIBinder got[2];
        auto ask = [&](int i) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            got[i] = service->asBinder();
        };
        std::thread first(ask, 0);
        std::thread second(ask, 1);
        {
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
        }
        go.notify_all();
        first.join();
        second.join();

        ASSERT_NE(got[0].get(), nullptr);
        ASSERT_EQ(got[0].get(), got[1].get()) << "round " << round;
        ASSERT_EQ(service->made, 1) << "round " << round;
    }
}

}  // namespace
