// The platform library loaded with dlopen into a process that was not linked
// with it, as a plugin host loads it: it needs room of its own in the static
// thread-local storage (its kept parcels), which such a load must still find.
#include <android/binder_parcel.h>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(PlatformLoad, LibraryLoadsWithDlopenAndItsParcelsWorkOnEveryThread) {
    void* library = dlopen(HWSCHED_BINDER_NDK_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<decltype(&AParcel_create)>(dlsym(library, "AParcel_create"));
    auto destroy = reinterpret_cast<decltype(&AParcel_delete)>(dlsym(library, "AParcel_delete"));
    auto write =
            reinterpret_cast<decltype(&AParcel_writeInt32)>(dlsym(library, "AParcel_writeInt32"));
    auto size =
            reinterpret_cast<decltype(&AParcel_getDataSize)>(dlsym(library, "AParcel_getDataSize"));
    ASSERT_TRUE(create != nullptr && destroy != nullptr && write != nullptr && size != nullptr);
    // Made, freed (and kept) and made again, here and on a thread that ends.
    auto useParcels = [&] {
        for (int round = 0; round < 3; ++round) {
            AParcel* parcel = create();
            ASSERT_NE(parcel, nullptr);
            EXPECT_EQ(size(parcel), 0);
            EXPECT_EQ(write(parcel, round), STATUS_OK);
            EXPECT_EQ(size(parcel), 4);
            destroy(parcel);
        }
    };
    useParcels();
    std::thread(useParcels).join();
}

}  // namespace
