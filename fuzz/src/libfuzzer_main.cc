// The libFuzzer entry of one target; HWSCHED_FUZZ_ENTRY names which.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hwsched::fuzz::HWSCHED_FUZZ_ENTRY(data, size);
    return 0;
}
