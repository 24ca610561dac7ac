/*
 * Turns one input byte into a list of strong binders, each either empty or a reference to the same
 * process-wide binder, whose class answers transactions with STATUS_UNKNOWN_TRANSACTION.
 */
#include "object_table.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

namespace hwsched::fuzz {
namespace {

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

}  // namespace

AIBinder* fuzzBinder() {
    static const ndk::SpAIBinder binder(AIBinder_new(
            AIBinder_Class_define("hwsched.fuzz.IOther", onCreate, onDestroy, onTransact),
            nullptr));
    return binder.get();
}

std::vector<core::StrongBinder> takeObjectTable(FuzzBytes& in) {
    const uint8_t shape = in.u8();
    const unsigned count = shape & kMaxFuzzObjects;
    std::vector<core::StrongBinder> objects;
    for (unsigned k = 0; k < count; ++k) {
        // A shape of 0x2b gives count 3, and its bits 3 and 5 make entries 0 and 2 live.
        const bool live = k < 5 && ((shape >> (3 + k)) & 1) != 0;
        objects.push_back(live ? core::StrongBinder::retain(fuzzBinder()) : core::StrongBinder());
    }
    return objects;
}

}  // namespace hwsched::fuzz
