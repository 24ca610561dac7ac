/*
 * Child process of the load tests: loads the interface library with dlopen
 * behind the platform recorder and prints what happened, one line each.
 *
 *   load_probe LIBRARY SERVICE_MODULE [STEP...]
 *
 * Steps, in the order given:
 *   declaration=PATH  dlopen a second module carrying the declaration first
 *   library           dlopen LIBRARY
 *   install-default   through SERVICE_MODULE, leave default_impl the only
 *                     owner of an object that reports its destruction
 *   stub-binder       through SERVICE_MODULE, print whether a stub got a binder
 *   same-hash         print whether LIBRARY and the declaration module share
 *                     one hash whose text was never rebuilt
 * After each step the platform calls it made are printed as the recorder saw
 * them, then the step's own line. Then "exit" is printed and the process exits, which unloads the library;
 * what its releases print follows.
 */
#include "platform_recorder.h"

#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

constexpr const char kHashSymbol[] = "_ZN4aidl6vendor5zelto8hardware7hwsched19ISchedAidlInterface4hashB5cxx11E";

void say(const std::string& line) {
    std::string text = line + "\n";
    ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    (void)written;
}

[[noreturn]] void fail(const std::string& why) {
    say("error " + why);
    _exit(2);
}

void sayRecorded() {
    for (const std::string& line : hwsched_recorder_lines()) say(line);
    hwsched_recorder_clear();
}

void* open(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) fail(std::string("dlopen ") + dlerror());
    return handle;
}

template <typename F>
F symbol(void* handle, const char* name) {
    void* f = dlsym(handle, name);
    if (f == nullptr) fail(std::string("dlsym ") + name);
    return reinterpret_cast<F>(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) fail("usage");
    const char* libraryPath = argv[1];
    const char* modulePath = argv[2];
    void* library = nullptr;
    void* declaration = nullptr;
    const std::string* hashSeenFirst = nullptr;
    const char* hashTextSeenFirst = nullptr;

    for (int i = 3; i < argc; ++i) {
        std::string step = argv[i];
        std::string outcome;
        if (step.rfind("declaration=", 0) == 0) {
            declaration = open(step.c_str() + sizeof("declaration=") - 1);
            hashSeenFirst = symbol<const std::string* (*)()>(declaration, "hwsched_module_hash")();
            hashTextSeenFirst = hashSeenFirst->data();
            outcome = "declaration hash=" + *hashSeenFirst;
        } else if (step == "library") {
            library = open(libraryPath);
        } else if (step == "install-default") {
            bool installed = symbol<bool (*)()>(open(modulePath), "hwsched_module_install_default")();
            outcome = installed ? "default installed" : "default refused";
        } else if (step == "stub-binder") {
            bool has = symbol<bool (*)()>(open(modulePath), "hwsched_module_stub_has_binder")();
            outcome = has ? "stub binder" : "stub no binder";
        } else if (step == "same-hash") {
            if (library == nullptr || hashSeenFirst == nullptr) fail("same-hash needs both modules");
            const auto* hash = static_cast<const std::string*>(dlsym(library, kHashSymbol));
            bool same = hash == hashSeenFirst && hash->data() == hashTextSeenFirst;
            outcome = same ? "one hash" : "two hashes";
        } else {
            fail("unknown step " + step);
        }
        sayRecorded();
        if (!outcome.empty()) say(outcome);
    }
    say("exit");
    return 0;
}
