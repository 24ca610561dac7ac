// Replays the seed corpus and every crash input found so far through the
// fuzzed entry points. A crash input that is no longer fixed crashes this
// test (in the asan preset, ASan and UBSan report it as the fuzzer did).
#include "fuzz_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace hwsched::fuzz {
namespace {

namespace fs = std::filesystem;

using Entry = void (*)(const uint8_t*, size_t);

// Runs every file of fuzz/<kind>/<target>/ through entry; returns how many.
size_t replayDirectory(const char* kind, const char* target, Entry entry) {
    const fs::path dir = fs::path(HWSCHED_FUZZ_DATA_DIR) / kind / target;
    if (!fs::is_directory(dir)) return 0;
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(dir)) {
        if (item.is_regular_file()) files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream stream(file, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                                         std::istreambuf_iterator<char>());
        entry(bytes.data(), bytes.size());
    }
    return files.size();
}

struct Target {
    const char* name;
    Entry entry;
};

void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

class FuzzReplay : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedCorpusAndCrashInputsRunCleanly) {
    // A missing or empty corpus would make this test pass on nothing.
    EXPECT_GT(replayDirectory("corpus", GetParam().name, GetParam().entry), 0u);
    replayDirectory("crashes", GetParam().name, GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         testing::Values(Target{"parcel_reads", parcelReads},
                                         Target{"frame_stream", frameStream},
                                         Target{"dispatcher", dispatcher},
                                         Target{"ring_reader", ringReader},
                                         Target{"description_decoder", descriptionDecoder},
                                         Target{"monitor_values", monitorValues}),
                         [](const testing::TestParamInfo<Target>& target) {
                             return std::string(target.param.name);
                         });

}  // namespace
}  // namespace hwsched::fuzz
