/*
 * Fuzzed description decoder: the bytes a service sends when it is asked
 * for its description (core/description.cc has the encoding). Whatever the
 * bytes, the decoder returns a description that keeps every rule or none;
 * one it takes encodes again into bytes that it takes again, to the same.
 *
 * Input: the bytes as they came, whole.
 */
#include <cstdlib>
#include <vector>

#include "core/description.h"
#include "fuzz_entries.h"

namespace hwsched::fuzz {

void descriptionDecoder(const uint8_t* data, size_t size) {
    std::unique_ptr<AHwschedDescription> decoded = core::decodeDescription(data, size);
    if (decoded == nullptr) return;
    std::vector<uint8_t> again;
    core::encodeDescription(*decoded, &again);
    std::unique_ptr<AHwschedDescription> twice = core::decodeDescription(again.data(), again.size());
    if (twice == nullptr) std::abort();
    std::vector<uint8_t> third;
    core::encodeDescription(*twice, &third);
    if (third != again || twice->view.size() != decoded->methods.size()) std::abort();
}

}  // namespace hwsched::fuzz
