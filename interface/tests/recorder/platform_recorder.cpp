/*
 * Wraps a handful of binder calls: each wrapper finds the platform's own function with dlsym, does
 * its bookkeeping and, unless a failure is armed, forwards the call. Class, binder and
 * weak-reference calls leave a text line, in which objects appear as small numbers instead of
 * addresses; the parcel writes leave none and serve only to inject a failure. The bookkeeping sits
 * in one process-wide Log, which the hwsched_recorder functions read, clear or arm from a test.
 * Its mutex is not recursive, so helpers that lock it are called only once the caller has let it
 * go.
 */
#include "platform_recorder.h"

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* The interface library's hash, by its exported name; looked up in the
 * calling library itself while it is being loaded, so that this recorder
 * never carries the declaration (it would fill the shared hash itself). */
constexpr const char kDescriptor[] = "vendor.zelto.hardware.hwsched.ISchedAidlInterface";
// dlsym compares exact exported spellings, so this has to stay the mangled C++ name; with no
// match, currentHash reports "no hash".
constexpr const char kHashSymbol[] = "_ZN4aidl6vendor5zelto8hardware7hwsched19ISchedAidlInterface4hashB5cxx11E";

// The mutex guards all the other fields. Binders and weak references have separate maps and
// counters, so B1 and W1 can both exist.
struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::map<const void*, int> binderIds;
    std::map<const void*, int> weakIds;
    std::string failingCall;  // empty: none armed
    binder_status_t failure = STATUS_OK;
    int lastBinder = 0;
    int lastWeak = 0;
    AIBinder_Class_onTransact transaction = nullptr;
    AIBinder_handleShellCommand shellCommand = nullptr;
};

// A local static is built on first use, so a call arriving during another library's static
// initialisation still finds a complete Log.
Log& log() {
    static Log* const instance = new Log;  // never destroyed: used from exit handlers
    return *instance;
}

void record(const std::string& line) {
    std::lock_guard<std::mutex> lock(log().mutex);
    log().lines.push_back(line);
}

/* Numbers objects in the order they are made. A fresh object gets a fresh
 * number even when its address is one that an object gone before had. */
std::string idOf(std::map<const void*, int>& ids, int& last, const char* prefix, const void* p,
                 bool fresh) {
    // The caller holds the mutex. Example: the first binder at address p raises last from 0 to 1
    // and reads "B1"; if it is freed and a new one lands on p, fresh overwrites the entry and the
    // text is "B2". Without fresh, p would still read "B1".
    if (p == nullptr) return "null";
    auto it = ids.find(p);
    if (fresh || it == ids.end()) it = ids.insert_or_assign(p, ++last).first;
    return prefix + std::to_string(it->second);
}

std::string binderId(const void* binder, bool fresh) {
    std::lock_guard<std::mutex> lock(log().mutex);
    return idOf(log().binderIds, log().lastBinder, "B", binder, fresh);
}

std::string weakId(const void* weak, bool fresh) {
    std::lock_guard<std::mutex> lock(log().mutex);
    return idOf(log().weakIds, log().lastWeak, "W", weak, fresh);
}

/* caller: an address inside the module that is calling the platform. */
std::string currentHash(const void* caller) {
    Dl_info info;
    if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return "unknown caller";
    // RTLD_NOLOAD only yields a handle to a module already in the process and never loads one. It
    // still takes a reference, which dlclose below gives back after the text has been copied.
    void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return "no module";
    // The cast requires the calling library and this one to share the same std::string layout.
    const auto* hash = static_cast<const std::string*>(dlsym(library, kHashSymbol));
    std::string text = hash == nullptr ? "no hash" : hash->empty() ? "unset" : *hash;
    dlclose(library);
    return text;
}

/* True once, for the armed call; it then returns *failure. */
bool failsNow(const char* call, binder_status_t* failure) {
    std::lock_guard<std::mutex> lock(log().mutex);
    // Wrappers pass non-empty names, so the empty string of the disarmed state matches none of
    // them. Clearing under the same lock lets just one of several racing threads take the failure.
    if (log().failingCall != call) return false;
    log().failingCall.clear();
    *failure = log().failure;
    return true;
}

template <typename F>
F next(const char* name) {
    // RTLD_NEXT searches only the objects after this one; calling the function by name would land
    // in the wrapper again and recurse. Each wrapper keeps the result in a static, so the lookup
    // runs once.
    void* f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        fprintf(stderr, "platform recorder: %s not found behind it\n", name);
        abort();
    }
    return reinterpret_cast<F>(f);
}

}  // namespace

std::vector<std::string> hwsched_recorder_lines() {
    std::lock_guard<std::mutex> lock(log().mutex);
    return log().lines;
}

void hwsched_recorder_clear() {
    std::lock_guard<std::mutex> lock(log().mutex);
    log().lines.clear();
}

// An armed failure and the captured callbacks survive a reset. A binder made before it gets a new
// number when next seen, starting at B1.
void hwsched_recorder_reset() {
    std::lock_guard<std::mutex> lock(log().mutex);
    log().lines.clear();
    log().binderIds.clear();
    log().weakIds.clear();
    log().lastBinder = 0;
    log().lastWeak = 0;
}

// There is one slot, so arming again replaces the earlier call. Arming STATUS_OK makes the write
// report success although nothing reaches the parcel.
void hwsched_recorder_fail_next(const std::string& call, binder_status_t status) {
    std::lock_guard<std::mutex> lock(log().mutex);
    log().failingCall = call;
    log().failure = status;
}

// Null until a class with the descriptor kDescriptor has been defined.
AIBinder_Class_onTransact hwsched_recorder_transaction_callback() {
    std::lock_guard<std::mutex> lock(log().mutex);
    return log().transaction;
}

AIBinder_handleShellCommand hwsched_recorder_shell_command() {
    std::lock_guard<std::mutex> lock(log().mutex);
    return log().shellCommand;
}

extern "C" {

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    static const auto real = next<decltype(&AIBinder_Class_define)>("AIBinder_Class_define");
    const char* fail = getenv("HWSCHED_RECORDER_FAIL_CLASS_DEFINE");
    if (interfaceDescriptor != nullptr && strcmp(interfaceDescriptor, kDescriptor) == 0) {
        // Captured before the failure switch is applied, so the callback is available even when
        // the definition is answered with null.
        std::lock_guard<std::mutex> lock(log().mutex);
        log().transaction = onTransact;
    }
    AIBinder_Class* clazz = nullptr;
    if (fail == nullptr || strcmp(fail, "1") != 0) {
        clazz = real(interfaceDescriptor, onCreate, onDestroy, onTransact);
    }
    // The return address must be taken here, in the exported function: inside currentHash it would
    // point into this recorder, not into the library that defines the class.
    record(std::string("define ") + (interfaceDescriptor ? interfaceDescriptor : "(null)") +
           " hash=" + currentHash(__builtin_return_address(0)) + " -> " + (clazz ? "class" : "null"));
    return clazz;
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    static const auto real = next<decltype(&AIBinder_Class_setOnDump)>("AIBinder_Class_setOnDump");
    record("setOnDump");
    real(clazz, onDump);
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand) {
    static const auto real = next<decltype(&AIBinder_Class_setHandleShellCommand)>(
            "AIBinder_Class_setHandleShellCommand");
    {
        // The inner scope frees the mutex before record() locks it again; holding it across that
        // call would deadlock.
        std::lock_guard<std::mutex> lock(log().mutex);
        log().shellCommand = handleShellCommand;
    }
    record("setHandleShellCommand");
    real(clazz, handleShellCommand);
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    static const auto real = next<decltype(&AIBinder_new)>("AIBinder_new");
    AIBinder* binder = real(clazz, args);
    // Recorded after the platform call because the number hangs on the address it returns; a null
    // result reads "new null".
    record("new " + binderId(binder, true));
    return binder;
}

void AIBinder_markVintfStability(AIBinder* binder) {
    static const auto real = next<decltype(&AIBinder_markVintfStability)>(
            "AIBinder_markVintfStability");
    record("markVintf " + binderId(binder, false));
    real(binder);
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    static const auto real = next<decltype(&AIBinder_Weak_new)>("AIBinder_Weak_new");
    AIBinder_Weak* weak = real(binder);
    record("weakNew " + weakId(weak, true) + " " + binderId(binder, false));
    return weak;
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    static const auto real = next<decltype(&AIBinder_Weak_delete)>("AIBinder_Weak_delete");
    // The number is looked up before the delete, since afterwards another thread's new weak
    // reference could take over the address and its entry.
    record("weakDelete " + weakId(weakBinder, false));
    real(weakBinder);
}

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    static const auto real = next<decltype(&AParcel_writeStatusHeader)>("AParcel_writeStatusHeader");
    binder_status_t failure = STATUS_OK;
    // An armed failure returns before the platform is called, so the parcel stays untouched; the
    // other two write wrappers work the same way.
    return failsNow("AParcel_writeStatusHeader", &failure) ? failure : real(parcel, status);
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    static const auto real = next<decltype(&AParcel_writeString)>("AParcel_writeString");
    binder_status_t failure = STATUS_OK;
    return failsNow("AParcel_writeString", &failure) ? failure : real(parcel, string, length);
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    static const auto real = next<decltype(&AParcel_writeInt32)>("AParcel_writeInt32");
    binder_status_t failure = STATUS_OK;
    return failsNow("AParcel_writeInt32", &failure) ? failure : real(parcel, value);
}

}  // extern "C"
