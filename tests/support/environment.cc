/*
 * Builds the NAME=VALUE list for a new process from this one's environment plus changes, and the
 * null-terminated pointer array over such a list.
 */
#include "support/environment.h"

extern char** environ;

namespace hwsched::testing {

std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // A changed name is skipped here even when it gets a new value below, so a replaced
        // variable is not listed twice.
        if (changes.count(text.substr(0, text.find('='))) == 0) env.push_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

std::vector<char*> execPointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (std::string& word : words) out.push_back(word.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace hwsched::testing
