// Parcels that a thread frees and hands out again: whatever the previous
// user left, the next one starts empty; references go when the parcel is
// freed; parcels freed on another thread, or late in a thread's exit, are
// neither lost nor reused after they are gone.
//
// Its own executable: it counts the blocks that operator new hands out, so
// that a parcel kept past its thread's end shows as a block never freed.
#include "core/test_class.h"
#include "parcel/parcel.h"

#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> gLiveBlocks{0};
std::atomic<long> gBlocksMade{0};

void* allocateCounted(size_t size) noexcept {
    void* block = std::malloc(size != 0 ? size : 1);
    if (block != nullptr) {
        gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
        gBlocksMade.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

void freeCounted(void* block) noexcept {
    if (block == nullptr) return;
    gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void* allocateOrThrow(size_t size) {
    void* block = allocateCounted(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

// Every form, so that no block is made by one allocator and freed by another.
void* operator new(size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](size_t size) {
    return allocateOrThrow(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocateCounted(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocateCounted(size);
}
void operator delete(void* block) noexcept {
    freeCounted(block);
}
void operator delete[](void* block) noexcept {
    freeCounted(block);
}
void operator delete(void* block, size_t) noexcept {
    freeCounted(block);
}
void operator delete[](void* block, size_t) noexcept {
    freeCounted(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    freeCounted(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    freeCounted(block);
}

namespace {

using hwsched::core::StrongBinder;
using hwsched::parcel::Bytes;
using hwsched::parcel::kReusesFreedParcels;

// More than a thread keeps, so that some of each round are kept and some
// freed for good.
constexpr int kParcelsPerRound = 4;

// Checks that parcel is empty in every way a user can see: no data, position
// 0, nothing to read, no binder entries, and no old bytes behind a write
// past the end or in the padding of an appended record.
void expectEmpty(AParcel* parcel) {
    EXPECT_EQ(AParcel_getDataSize(parcel), 0);
    EXPECT_EQ(AParcel_getDataPosition(parcel), 0);
    EXPECT_TRUE(parcel->objects().empty());
    int32_t value = 0;
    EXPECT_EQ(AParcel_readInt32(parcel, &value), STATUS_NOT_ENOUGH_DATA);
    ASSERT_EQ(AParcel_setDataPosition(parcel, 12), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel, 7), STATUS_OK);
    ASSERT_EQ(AParcel_getDataSize(parcel), 16);
    ASSERT_EQ(AParcel_setDataPosition(parcel, 0), STATUS_OK);
    for (int32_t expected : {0, 0, 0, 7}) {
        ASSERT_EQ(AParcel_readInt32(parcel, &value), STATUS_OK);
        EXPECT_EQ(value, expected);
    }
    ASSERT_EQ(AParcel_writeString(parcel, "abcde", 5), STATUS_OK);
    ASSERT_EQ(AParcel_getDataSize(parcel), 28);
    const uint8_t* padding = parcel->data() + 16 + sizeof(int32_t) + 5;
    EXPECT_EQ(std::vector<uint8_t>(padding, padding + 3), std::vector<uint8_t>(3, 0));
}

class ParcelReuse : public hwsched::test::TestBinderFixture {};

TEST_F(ParcelReuse, FreedParcelComesBackEmptyWhateverItsUserLeft) {
    const std::string text(40, 't');
    const std::string large(64 * 1024, 'l');
    struct Case {
        const char* name;
        std::function<void(AParcel*)> leave;
    };
    const Case cases[] = {
            {"values written",
             [&](AParcel* p) {
                 ASSERT_EQ(AParcel_writeInt32(p, -1), STATUS_OK);
                 ASSERT_EQ(ndk::AParcel_writeData(p, text), STATUS_OK);
             }},
            {"position rewound into the data",
             [&](AParcel* p) {
                 ASSERT_EQ(ndk::AParcel_writeData(p, text), STATUS_OK);
                 ASSERT_EQ(AParcel_setDataPosition(p, 8), STATUS_OK);
             }},
            {"position past the end",
             [&](AParcel* p) {
                 ASSERT_EQ(AParcel_writeInt32(p, -1), STATUS_OK);
                 ASSERT_EQ(AParcel_setDataPosition(p, 1000), STATUS_OK);
             }},
            {"binder entries",
             [&](AParcel* p) {
                 ASSERT_EQ(AParcel_writeStrongBinder(p, binder), STATUS_OK);
                 ASSERT_EQ(AParcel_writeStrongBinder(p, binder), STATUS_OK);
             }},
            {"received contents, half read",
             [&](AParcel* p) {
                 std::vector<StrongBinder> objects;
                 objects.push_back(StrongBinder::retain(binder));
                 std::vector<uint8_t> bytes(24, 0xab);
                 ASSERT_EQ(p->setContents(bytes.data(), bytes.size(), std::move(objects)),
                           STATUS_OK);
                 int32_t value = 0;
                 ASSERT_EQ(AParcel_readInt32(p, &value), STATUS_OK);
             }},
            {"large data",
             [&](AParcel* p) { ASSERT_EQ(ndk::AParcel_writeData(p, large), STATUS_OK); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<AParcel*> freed;
        for (int i = 0; i < kParcelsPerRound; ++i) {
            AParcel* parcel = AParcel_create();
            ASSERT_NE(parcel, nullptr);
            c.leave(parcel);
            AParcel_delete(parcel);
            freed.insert(parcel);
        }
        // The references went with the parcels, not with their reuse.
        EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);

        std::vector<AParcel*> fresh;
        for (int i = 0; i < kParcelsPerRound; ++i) fresh.push_back(AParcel_create());
        bool reused = false;
        for (AParcel* parcel : fresh) {
            ASSERT_NE(parcel, nullptr);
            reused = reused || freed.count(parcel) != 0;
            expectEmpty(parcel);
        }
        // Otherwise this test would not have looked at a reused parcel.
        EXPECT_TRUE(reused || !kReusesFreedParcels);
        for (AParcel* parcel : fresh) AParcel_delete(parcel);
    }
}

// A call with a large payload moves its two parcels to large storage (the
// request grows into a spare, the reply takes a received frame's); the small
// storage they give up serves the thread's next parcels, so the next small
// call costs no allocation.
TEST_F(ParcelReuse, LargeCallLeavesTheNextSmallCallNothingToAllocate) {
    if (!kReusesFreedParcels) GTEST_SKIP() << "this build reuses no parcel";
    const std::string large(64 * 1024, 'l');
    auto call = [&](bool big) {
        AParcel* request = AParcel_create();
        AParcel* reply = AParcel_create();
        ASSERT_NE(request, nullptr);
        ASSERT_NE(reply, nullptr);
        ASSERT_EQ(AParcel_writeInt32(request, 1), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt32(reply, 2), STATUS_OK);
        if (big) {
            ASSERT_EQ(ndk::AParcel_writeData(request, large), STATUS_OK);
            Bytes received(large.size() + 16);
            ASSERT_EQ(reply->setContents(std::move(received), 16, {}), STATUS_OK);
        }
        AParcel_delete(reply);
        AParcel_delete(request);
    };
    // The first calls make the thread's kept parcels and spares.
    for (bool big : {false, true, false, true}) call(big);
    const long before = gBlocksMade.load();
    call(false);
    EXPECT_EQ(gBlocksMade.load(), before);
}

// Requests and replies of calls in flight are never handed out twice: the
// caller keeps its replies while it makes more calls, and the callback makes
// a nested call of its own.
TEST_F(ParcelReuse, ParcelsOfCallsInFlightAreNeverShared) {
    constexpr transaction_code_t kEcho = FIRST_CALL_TRANSACTION;
    constexpr transaction_code_t kNested = FIRST_CALL_TRANSACTION + 1;
    auto call = [&](transaction_code_t code, int32_t value, AParcel** reply) {
        AParcel* in = nullptr;
        binder_status_t status = AIBinder_prepareTransaction(binder, &in);
        if (status == STATUS_OK) status = AParcel_writeInt32(in, value);
        if (status != STATUS_OK) {
            AParcel_delete(in);
            return status;
        }
        return AIBinder_transact(binder, code, &in, reply, 0);
    };
    object.onTransact = [&](AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
        int32_t value = 0;
        binder_status_t status = AParcel_readInt32(in, &value);
        if (status == STATUS_OK && code == kNested) {
            AParcel* inner = nullptr;
            status = call(kEcho, value + 1000, &inner);
            int32_t innerValue = 0;
            if (status == STATUS_OK) status = AParcel_readInt32(inner, &innerValue);
            AParcel_delete(inner);
            if (status == STATUS_OK) status = AParcel_writeInt32(out, innerValue);
        }
        // The request is still intact after the nested call.
        if (status == STATUS_OK) status = AParcel_setDataPosition(in, 0);
        int32_t again = 0;
        if (status == STATUS_OK) status = AParcel_readInt32(in, &again);
        if (status == STATUS_OK && again != value) status = STATUS_BAD_VALUE;
        if (status == STATUS_OK) status = AParcel_writeInt32(out, value);
        return status;
    };
    std::vector<AParcel*> replies;
    for (int32_t i = 0; i < 6; ++i) {
        AParcel* reply = nullptr;
        ASSERT_EQ(call(i % 2 == 0 ? kEcho : kNested, i, &reply), STATUS_OK);
        replies.push_back(reply);
    }
    EXPECT_EQ(std::set<AParcel*>(replies.begin(), replies.end()).size(), replies.size());
    for (int32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        int32_t value = 0;
        if (i % 2 != 0) {
            ASSERT_EQ(AParcel_readInt32(replies[i], &value), STATUS_OK);
            EXPECT_EQ(value, i + 1000);
        }
        ASSERT_EQ(AParcel_readInt32(replies[i], &value), STATUS_OK);
        EXPECT_EQ(value, i);
        EXPECT_EQ(AParcel_readInt32(replies[i], &value), STATUS_NOT_ENOUGH_DATA);
        AParcel_delete(replies[i]);
    }
}

// Frees parcels from its destructor, which runs during its thread's exit.
struct LateFreer {
    std::vector<AParcel*> parcels;
    ~LateFreer() {
        for (AParcel* parcel : parcels) AParcel_delete(parcel);
        // A parcel made this late is still a sound one.
        AParcel* late = AParcel_create();
        if (late != nullptr && AParcel_writeInt32(late, 1) != STATUS_OK) std::abort();
        AParcel_delete(late);
    }
};

// Made when first asked for on a thread (block scope), so that a test
// orders it against the thread's kept parcels: destroyed in reverse.
LateFreer& freedAfterTheKeptParcels() {
    thread_local LateFreer freer;
    return freer;
}

LateFreer& freedBeforeTheKeptParcels() {
    thread_local LateFreer freer;
    return freer;
}

AParcel* writtenParcel(int32_t value) {
    AParcel* parcel = AParcel_create();
    if (parcel == nullptr || AParcel_writeInt32(parcel, value) != STATUS_OK) std::abort();
    return parcel;
}

// A thread whose parcels were made on another thread, which it frees and
// makes again, and some of which it frees only while it exits: before the
// parcels it keeps are freed, and after.
void runParcelThread(std::vector<AParcel*> fromElsewhere) {
    // Made first, so destroyed last: after the thread's kept parcels.
    freedAfterTheKeptParcels().parcels.push_back(writtenParcel(1));
    for (AParcel* parcel : fromElsewhere) AParcel_delete(parcel);
    for (int i = 0; i < kParcelsPerRound; ++i) {
        AParcel* parcel = AParcel_create();
        expectEmpty(parcel);
        AParcel_delete(parcel);
    }
    // Made after the kept parcels' cleanup, so destroyed before it.
    freedBeforeTheKeptParcels().parcels.push_back(writtenParcel(2));
    freedAfterTheKeptParcels().parcels.push_back(writtenParcel(3));
}

TEST_F(ParcelReuse, ParcelsFreedOnAnotherThreadOrAtThreadExitAreAllFreed) {
    // Made on a thread of their own, so that none comes from this thread's
    // kept parcels, which were made before the count starts.
    auto parcelsFromAnotherThread = [&] {
        std::vector<AParcel*> parcels;
        std::thread([&] {
            for (int i = 0; i < kParcelsPerRound; ++i) {
                AParcel* parcel = writtenParcel(i);
                EXPECT_EQ(AParcel_writeStrongBinder(parcel, binder), STATUS_OK);
                parcels.push_back(parcel);
            }
        }).join();
        return parcels;
    };
    auto round = [&] { std::thread(runParcelThread, parcelsFromAnotherThread()).join(); };
    // The first round pays for what a process allocates once and keeps.
    round();
    const long before = gLiveBlocks.load();
    round();
    EXPECT_EQ(gLiveBlocks.load(), before);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
}

// Freeing a parcel twice ends the process, as AddressSanitizer ends it,
// rather than handing one parcel to two users.
TEST(ParcelReuseDeathTest, FreeingAParcelTwiceAborts) {
    EXPECT_DEATH(
        {
            AParcel* parcel = AParcel_create();
            AParcel_delete(parcel);
            AParcel_delete(parcel);
        },
        "AParcel_delete of a freed parcel|double-free|heap-use-after-free");
}

// AddressSanitizer builds reuse no parcel, so a parcel used after
// AParcel_delete is reported, even when the next parcel was made since. Only
// those builds have the test: other builds reuse the parcel, and a test that
// always skips there would only show as "did not run".
#if defined(__SANITIZE_ADDRESS__)
TEST(ParcelReuseDeathTest, UseAfterDeleteIsReported) {
    EXPECT_DEATH(
            {
                AParcel* parcel = AParcel_create();
                AParcel_delete(parcel);
                AParcel* next = AParcel_create();
                (void)AParcel_writeInt32(parcel, 1);
                AParcel_delete(next);
            },
            "heap-use-after-free");
}
#endif

}  // namespace
