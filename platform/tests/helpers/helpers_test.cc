// The header-only helper layer, over the shared library as users link it.
#include "core/test_class.h"

#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using hwsched::test::TestObject;
using hwsched::test::testClass;

// Fills the transact callback that AIBinder_Class_define requires. It ignores its arguments, since
// the classes using it are tested through their other callbacks.
binder_status_t noTransaction(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

class Holders : public ::testing::Test {
  protected:
    void SetUp() override { binder = ndk::SpAIBinder(AIBinder_new(testClass(), &object)); }
    // Includes the fixture's own reference, so 1 is the starting point. It reads through binder,
    // so a test that has emptied that holder must ask through a raw pointer instead.
    int32_t count() { return AIBinder_debugGetRefCount(binder.get()); }

    TestObject object;
    // Declared after object so that it is destroyed first: releasing the binder runs the destroy
    // callback, which still writes to object.
    ndk::SpAIBinder binder;
};

TEST_F(Holders, SpAIBinderCopiesTakeReferencesAndMovesTransferThem) {
    ASSERT_EQ(count(), 1);
    {
        ndk::SpAIBinder copy(binder);
        EXPECT_EQ(copy, binder);
        EXPECT_EQ(count(), 2);
        ndk::SpAIBinder assigned;
        assigned = copy;
        EXPECT_EQ(count(), 3);
        assigned = assigned;  // self-assignment keeps the one reference
        EXPECT_EQ(count(), 3);

        // Takes over the reference held by copy instead of adding one. The three owners are now
        // binder, assigned and moved.
        ndk::SpAIBinder moved(std::move(copy));
        EXPECT_EQ(copy.get(), nullptr);
        EXPECT_EQ(count(), 3);
        ndk::SpAIBinder moveAssigned;
        moveAssigned = std::move(moved);
        EXPECT_EQ(moved.get(), nullptr);
        EXPECT_EQ(count(), 3);
        // Drops the reference that travelled from copy through moved to moveAssigned, leaving
        // those of binder and assigned.
        moveAssigned = nullptr;
        EXPECT_EQ(count(), 2);
    }
    // At the end of the scope only assigned still held a reference; the emptied holders released
    // nothing.
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(object.destroyed.load(), 0);

    // Gives up the pointer without dropping its reference, so raw now carries it and has to be
    // adopted again or released by hand.
    AIBinder* raw = binder.release();
    EXPECT_EQ(binder.get(), nullptr);
    EXPECT_EQ(AIBinder_debugGetRefCount(raw), 1);
    binder.set(raw);  // adopts without a new reference
    EXPECT_EQ(count(), 1);
    binder.set(nullptr);
    EXPECT_EQ(object.destroyed.load(), 1);
}

TEST_F(Holders, ScopedParcelReleasesItsParcelOnReplaceAndDestruction) {
    ndk::ScopedAParcel parcel(AParcel_create());
    // A binder written to a parcel is kept alive by it, so the reference count shows from outside
    // whether the parcel has been freed.
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder.get()), STATUS_OK);
    EXPECT_EQ(count(), 2);
    parcel.set(AParcel_create());  // the old parcel, and its reference, go
    EXPECT_EQ(count(), 1);

    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), binder.get()), STATUS_OK);
    ndk::ScopedAParcel moved(std::move(parcel));
    EXPECT_EQ(parcel.get(), nullptr);
    EXPECT_EQ(count(), 2);
    {
        // Both earlier holders are empty by now, so the drop from 2 to 1 can come only from last
        // going out of scope.
        ndk::ScopedAParcel last(std::move(moved));
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(Holders, ScopedWeakPromotesWhileTheBinderLives) {
    ndk::ScopedAIBinder_Weak weak(AIBinder_Weak_new(binder.get()));
    // The promoted holder is a temporary that gives its strong reference back at the end of the
    // statement. Kept longer, it would stop the object from being destroyed below.
    EXPECT_EQ(weak.promote(), binder);
    weak.set(AIBinder_Weak_new(binder.get()));  // the old weak reference goes
    binder = nullptr;
    EXPECT_EQ(object.destroyed.load(), 1);
    // A weak reference does not keep the object alive; once it is destroyed, promotion gives an
    // empty holder.
    EXPECT_EQ(weak.promote().get(), nullptr);
}

TEST(ScopedStatus, HoldsAndReleasesItsStatus) {
    ndk::ScopedAStatus status = ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(7, "why");
    EXPECT_FALSE(status.isOk());
    EXPECT_EQ(status.getServiceSpecificError(), 7);
    EXPECT_NE(status.getDescription().find("why"), std::string::npos);
    status = ndk::ScopedAStatus::ok();  // the failed status goes
    EXPECT_TRUE(status.isOk());
    EXPECT_TRUE(ndk::ScopedAStatus().isOk());
    EXPECT_EQ(ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT).getStatus(), STATUS_DEAD_OBJECT);
}

TEST(ScopedFileDescriptor, ClosesOnReplaceAndDestruction) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        ndk::ScopedFileDescriptor first(fds[0]);
        // Closes the read end and takes over the write end, so fds[1] must not be closed by hand
        // afterwards.
        first.set(fds[1]);
        // F_GETFD fails with EBADF on a closed descriptor, which makes it a probe without side
        // effects. The probe holds only while nothing else opens a descriptor, since the number
        // could be reused.
        EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    }
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

// An interface object that records its own destruction.
class Thing : public ndk::ICInterface {
  public:
    // The destructor writes through this pointer, so the flag must outlive the object.
    explicit Thing(bool* destroyed) : mDestroyed(destroyed) {}
    ~Thing() override { *mDestroyed = true; }
    ndk::SpAIBinder asBinder() override { return {}; }
    bool isRemote() override { return false; }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        // Copies the strings, so the test can compare them after the call without relying on the
        // caller's array.
        dumped.assign(args, args + numArgs);
        // Accepts only descriptor 3, so the result shows whether the descriptor was passed on.
        return fd == 3 ? STATUS_OK : STATUS_BAD_VALUE;
    }
    binder_status_t handleShellCommand(int in, int out, int err, const char**,
                                       uint32_t argc) override {
        // The sum lets a single return value cover all the numbers: 1 + 2 + 3 with two arguments
        // gives 8.
        return in + out + err + static_cast<int>(argc);
    }

    std::vector<std::string> dumped;

  private:
    bool* mDestroyed;
};

TEST(SharedRefBase, MakeAndRefShareOneOwnershipThatFreesTheObjectAtTheEnd) {
    bool destroyed = false;
    std::shared_ptr<Thing> thing = ndk::SharedRefBase::make<Thing>(&destroyed);
    ASSERT_NE(thing, nullptr);
    EXPECT_EQ(thing.use_count(), 1);
    std::shared_ptr<Thing> again = thing->ref<Thing>();
    EXPECT_EQ(again, thing);
    EXPECT_EQ(thing.use_count(), 2);
    // The same control block, not a second owner of the same object.
    EXPECT_FALSE(thing.owner_before(again) || again.owner_before(thing));
    // The cast to const picks the const overload of ref(), whose pointer to the const base is a
    // third owner of the same object.
    std::shared_ptr<const ndk::SharedRefBase> constRef =
        static_cast<const Thing*>(thing.get())->ref();
    EXPECT_EQ(thing.use_count(), 3);
    thing.reset();
    again.reset();
    EXPECT_FALSE(destroyed);
    // The last owner knows the object only as a const base, yet its release still runs ~Thing,
    // which sets the flag.
    constRef.reset();
    EXPECT_TRUE(destroyed);
}

// An object whose constructor hands itself to threads that take owners at
// once, racing the first ref() of make() itself.
class EagerlyShared : public ndk::SharedRefBase {
  public:
    // Members are initialized before the constructor body runs, so refs is ready when the first
    // thread starts although it is declared after threads. Each thread writes only its own slot.
    // The slots own the object that contains them, a cycle the test has to break for the object to
    // be freed.
    EagerlyShared() {
        for (auto& slot : refs) threads.emplace_back([this, &slot] { slot = ref<EagerlyShared>(); });
    }
    std::vector<std::thread> threads;
    std::array<std::shared_ptr<EagerlyShared>, 8> refs;
};

TEST(SharedRefBase, ConcurrentFirstRefsAllGetTheOneOwnership) {
    // Whether the threads really collide depends on timing, so the race is tried many times.
    for (int round = 0; round < 50; ++round) {
        std::shared_ptr<EagerlyShared> made = ndk::SharedRefBase::make<EagerlyShared>();
        ASSERT_NE(made, nullptr);
        // Joining makes the slots safe to read, and a std::thread destroyed while still joinable
        // would terminate the program.
        for (std::thread& thread : made->threads) thread.join();
        for (const auto& slot : made->refs) EXPECT_EQ(slot, made);
        made->refs = {};  // they own the object too
    }
}

AIBinder_Class* interfaceClass() {
    // Initialized once, on the first call. The lambda installs the dump and shell callbacks before
    // the class is returned, so no binder is made from a class that is only half set up.
    static AIBinder_Class* clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define(
            "hwsched.test.IThing", ndk::ICInterface::ICInterfaceData::onCreate,
            ndk::ICInterface::ICInterfaceData::onDestroy,
            noTransaction);
        AIBinder_Class_setOnDump(c, ndk::ICInterface::ICInterfaceData::onDump);
        AIBinder_Class_setHandleShellCommand(c, ndk::ICInterface::ICInterfaceData::handleShellCommand);
        return c;
    }();
    return clazz;
}

TEST(ICInterfaceData, BinderOwnsItsInterfaceAndForwardsDumpAndShellCommands) {
    bool destroyed = false;
    std::shared_ptr<Thing> thing = ndk::SharedRefBase::make<Thing>(&destroyed);
    // Stays usable after thing.reset(), because the binder's user data owns the object until the
    // binder goes.
    Thing* raw = thing.get();
    ndk::SpAIBinder binder(AIBinder_new(interfaceClass(), raw));
    EXPECT_EQ(ndk::ICInterface::ICInterfaceData::getInterface(binder.get()).get(), raw);
    thing.reset();
    EXPECT_FALSE(destroyed);  // the user data holds it

    const char* args[] = {"x", "y"};
    EXPECT_EQ(AIBinder_dump(binder.get(), 3, args, 2), STATUS_OK);
    EXPECT_EQ(raw->dumped, (std::vector<std::string>{"x", "y"}));
    // The interface's own error for a descriptor other than 3 comes through unchanged, and zero
    // arguments are allowed.
    EXPECT_EQ(AIBinder_dump(binder.get(), 4, args, 0), STATUS_BAD_VALUE);
    EXPECT_EQ(ndk::ICInterface::ICInterfaceData::handleShellCommand(binder.get(), 1, 2, 3, args, 2),
              8);

    binder = nullptr;
    EXPECT_TRUE(destroyed);
}

TEST(ICInterfaceData, CallbacksWithoutAnInterfaceAnswerDeadObject) {
    using Data = ndk::ICInterface::ICInterfaceData;
    // The checks below use the literal -32; this ties it to the named code first.
    ASSERT_EQ(STATUS_DEAD_OBJECT, -32);
    // A binder whose user data is null, as for a class that keeps none.
    static AIBinder_Class* empty = AIBinder_Class_define(
        "hwsched.test.IEmpty", [](void*) -> void* { return nullptr; }, Data::onDestroy,
        noTransaction);
    ndk::SpAIBinder withoutData(AIBinder_new(empty, nullptr));
    // An interface class whose binder was made without an object.
    ndk::SpAIBinder withoutObject(AIBinder_new(interfaceClass(), nullptr));
    // Three ways to have no interface: no binder, null user data, and user data without an object.
    // The cast gives the braced list a single element type, which a bare nullptr would prevent.
    for (AIBinder* binder :
         {static_cast<AIBinder*>(nullptr), withoutData.get(), withoutObject.get()}) {
        EXPECT_EQ(Data::getInterface(binder), nullptr);
        EXPECT_EQ(Data::onDump(binder, 1, nullptr, 0), -32);
        EXPECT_EQ(Data::handleShellCommand(binder, 0, 1, 2, nullptr, 0), -32);
    }
    // The binder without user data passes null here when it is destroyed, so the callback has to
    // accept it.
    Data::onDestroy(nullptr);
}

TEST(StdStringAllocator, ResizesToLengthMinusOneOrRefuses) {
    struct Case {
        int32_t length;
        bool accepted;
        size_t size;
    };
    // The length counts the terminating null, so 6 gives a string of 5 characters and 1 gives an
    // empty one. Lengths 0 and -1 leave no room for a terminator and are refused, with both
    // outputs untouched.
    for (Case c : {Case{-1, false, 0}, Case{0, false, 0}, Case{1, true, 0}, Case{6, true, 5}}) {
        SCOPED_TRACE(c.length);
        std::string text = "untouched";
        char* buffer = nullptr;
        EXPECT_EQ(ndk::AParcel_stdStringAllocator(&text, c.length, &buffer), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(text.size(), c.size);
            // The buffer is the string's own storage, so the characters can be written in place
            // without a second copy.
            EXPECT_EQ(buffer, text.data());
        } else {
            EXPECT_EQ(text, "untouched");
            EXPECT_EQ(buffer, nullptr);
        }
    }
}

TEST(ParcelData, AStringTooLongForItsLengthFieldIsRefusedNotWrapped) {
    ndk::ScopedAParcel parcel(AParcel_create());
    // 2^32 + 3 bytes would wrap to a length of 3.
    const std::string huge((size_t{1} << 32) + 3, 'x');
    // The string really is allocated, so this test needs a little over 4 GiB of memory.
    EXPECT_EQ(ndk::AParcel_writeData(parcel.get(), huge), STATUS_BAD_VALUE);
    // The refusal comes before anything is written, so the parcel is not left with half a string.
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
}

TEST(ParcelData, StringsAndIntegersRoundTripThroughTheHelpers) {
    ndk::ScopedAParcel parcel(AParcel_create());
    // The last text gives its length explicitly, because building it from the literal alone would
    // stop at the embedded null and keep only "a".
    const std::string texts[] = {"", "hello", std::string(5000, 'z'), std::string("a\0b", 3)};
    for (const std::string& text : texts) ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), text), 0);
    ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), int32_t{-7}), 0);
    // Needs more than 32 bits; cut down to an int32_t it would read back as 0.
    ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), int64_t{1} << 40), 0);
    ASSERT_EQ(AParcel_writeString(parcel.get(), nullptr, -1), 0);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), 0);

    // Values carry no names in a parcel, so they must be read in the order they were written:
    // texts, int32_t, int64_t, then the null string.
    for (const std::string& text : texts) {
        // Starts with other content to show that a read replaces the string rather than adding to
        // it or leaving it alone.
        std::string read = "stale";
        ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &read), 0);
        EXPECT_EQ(read, text);
    }
    int32_t i32 = 0;
    int64_t i64 = 0;
    ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &i32), 0);
    EXPECT_EQ(i32, -7);
    ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &i64), 0);
    EXPECT_EQ(i64, int64_t{1} << 40);
    // A std::string cannot hold a null string.
    std::string read;
    EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &read), STATUS_UNEXPECTED_NULL);
}

// The ownership checks abort through __assert, which glibc reports as
// "file:line: function: Assertion `message' failed."
class Unowned : public ndk::SharedRefBase {};

TEST(HelperAbortsDeathTest, ObjectNeverSharedAbortsNamingHeaderLineAndMessage) {
    // EXPECT_DEATH runs the block in a child process, so the abort does not end the test program.
    // The pattern names the header's line number, so it has to be updated whenever lines above
    // that check are added or removed.
    EXPECT_DEATH(
        { Unowned onTheStack; },
        "binder_interface_utils\\.h:58: .*Assertion .SharedRefBase: no ref created during "
        "lifetime. failed");
}

TEST(HelperAbortsDeathTest, ObjectDestroyedWhileSharedAbortsNamingHeaderLineAndMessage) {
    // The abort comes from the base class destructor during the explicit call, before the
    // shared_ptr could destroy the object a second time.
    EXPECT_DEATH(
        {
            bool destroyed = false;
            std::shared_ptr<Thing> thing = ndk::SharedRefBase::make<Thing>(&destroyed);
            thing->~Thing();  // destroyed by hand while an owner remains
        },
        "binder_interface_utils\\.h:62: .*Assertion .SharedRefBase: destructed but still able "
        "to lock weak_ptr\\. Is this object double-owned\\?. failed");
}

// A binder whose destroy callback writes the holder being cleared: the holder
// changed under its own set(), which only an unsynchronised writer does.
struct RacingHolder {
    // Filled in after the binder is made, because the holder is built from that binder. It has to
    // be set before the destroy callback runs, which dereferences it.
    ndk::SpAIBinder* holder = nullptr;
    // A separate, live binder, so its address differs from that of the binder being cleared.
    AIBinder* intruder = nullptr;
};

TEST(HelperAbortsDeathTest, HolderChangedDuringSetAbortsNamingHeaderLineAndMessage) {
    // The create callback returns its argument, so the user data is the RacingHolder itself.
    static AIBinder_Class* racing = AIBinder_Class_define(
        "hwsched.test.IRacing", [](void* args) { return args; },
        [](void* userData) {
            // getR() gives the address of the stored pointer, so the next line overwrites it
            // directly, with none of the reference handling of set().
            auto* race = static_cast<RacingHolder*>(userData);
            *race->holder->getR() = race->intruder;
        },
        noTransaction);
    // Clearing the holder drops the last reference, so the destroy callback runs inside set() and
    // swaps the stored pointer. When set() looks again it finds a pointer other than the one it
    // started with, and aborts.
    EXPECT_DEATH(
        {
            TestObject other;
            RacingHolder race;
            ndk::SpAIBinder holder(AIBinder_new(racing, &race));
            race.holder = &holder;
            race.intruder = AIBinder_new(testClass(), &other);
            holder.set(nullptr);
        },
        "binder_auto_utils\\.h:93: .*Assertion .Race detected\\.. failed");
}

}  // namespace
