// A service process with two interfaces, for the tool's tests: the
// reference one as `hwsched serve` serves it, and a small hand-written one,
// hwsched.example.IValues, that gives its own description. Prints
// "serving" once both are registered, and serves until killed.
//
// IValues hands back what it was given, read and written with the parcel
// calls by hand (an array as its count, then each element), so that a tool
// that lays a value out otherwise gets it back otherwise:
//   1 echo(bool, byte, int32, uint32, int64, uint64, float, double, string,
//          binder) -> the same values
//   2 echo_arrays(bool[], byte[], int32[], uint32[], int64[], uint64[],
//          float[], double[], string[]) -> the same values
//   3 sum(int32[] values) -> int64, with no status header
//   4 oneway note(string text): kept, in order
//   5 notes() -> string[] of the notes kept
//   6 refuse(string why): fails with EX_ILLEGAL_ARGUMENT and `why`
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <android/binder_status.h>
#include <hwsched/binder_description.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "reference_service.h"

namespace {

constexpr const char* kValuesInstance = "hwsched.example.IValues/default";

constexpr AHwschedParameter kScalars[] = {
        {AHWSCHED_TYPE_BOOL, "b"},     {AHWSCHED_TYPE_BYTE, "y"},    {AHWSCHED_TYPE_INT32, "i"},
        {AHWSCHED_TYPE_UINT32, "u"},   {AHWSCHED_TYPE_INT64, "l"},   {AHWSCHED_TYPE_UINT64, "ul"},
        {AHWSCHED_TYPE_FLOAT, "f"},    {AHWSCHED_TYPE_DOUBLE, "d"},  {AHWSCHED_TYPE_STRING, "s"},
        {AHWSCHED_TYPE_BINDER, "o"},
};
constexpr AHwschedParameter kArrays[] = {
        {AHWSCHED_TYPE_BOOL | AHWSCHED_TYPE_ARRAY, "b"},
        {AHWSCHED_TYPE_BYTE | AHWSCHED_TYPE_ARRAY, "y"},
        {AHWSCHED_TYPE_INT32 | AHWSCHED_TYPE_ARRAY, "i"},
        {AHWSCHED_TYPE_UINT32 | AHWSCHED_TYPE_ARRAY, "u"},
        {AHWSCHED_TYPE_INT64 | AHWSCHED_TYPE_ARRAY, "l"},
        {AHWSCHED_TYPE_UINT64 | AHWSCHED_TYPE_ARRAY, "ul"},
        {AHWSCHED_TYPE_FLOAT | AHWSCHED_TYPE_ARRAY, "f"},
        {AHWSCHED_TYPE_DOUBLE | AHWSCHED_TYPE_ARRAY, "d"},
        {AHWSCHED_TYPE_STRING | AHWSCHED_TYPE_ARRAY, "s"},
};
constexpr AHwschedParameter kValues[] = {{AHWSCHED_TYPE_INT32 | AHWSCHED_TYPE_ARRAY, "values"}};
constexpr AHwschedParameter kTotal[] = {{AHWSCHED_TYPE_INT64, "total"}};
constexpr AHwschedParameter kText[] = {{AHWSCHED_TYPE_STRING, "text"}};
constexpr AHwschedParameter kWhy[] = {{AHWSCHED_TYPE_STRING, "why"}};
constexpr AHwschedParameter kNotes[] = {{AHWSCHED_TYPE_STRING | AHWSCHED_TYPE_ARRAY, nullptr}};

constexpr AHwschedMethod kMethods[] = {
        {"echo", 1, AHWSCHED_METHOD_STATUS_HEADER, kScalars, 10, kScalars, 10},
        {"echo_arrays", 2, AHWSCHED_METHOD_STATUS_HEADER, kArrays, 9, kArrays, 9},
        {"sum", 3, 0, kValues, 1, kTotal, 1},
        {"note", 4, AHWSCHED_METHOD_ONEWAY, kText, 1, nullptr, 0},
        {"notes", 5, AHWSCHED_METHOD_STATUS_HEADER, nullptr, 0, kNotes, 1},
        {"refuse", 6, AHWSCHED_METHOD_STATUS_HEADER, kWhy, 1, nullptr, 0},
};

std::mutex g_notes_mutex;
std::vector<std::string> g_notes;

struct Text {
    std::string text;
    bool null = false;
};

binder_status_t readText(const AParcel* in, Text* text) {
    return AParcel_readString(in, text, [](void* data, int32_t length, char** buffer) {
        auto* into = static_cast<Text*>(data);
        into->null = length < 0;
        if (length > 0) {
            into->text.resize(static_cast<size_t>(length));
            *buffer = into->text.data();
        }
        return true;
    });
}

binder_status_t writeText(AParcel* out, const Text& text) {
    return text.null ? AParcel_writeString(out, nullptr, -1)
                     : AParcel_writeString(out, text.text.c_str(),
                                           static_cast<int32_t>(text.text.size() - 1));
}

// Copies one element of `type` from in to out.
binder_status_t copyElement(int32_t type, const AParcel* in, AParcel* out) {
    binder_status_t status = STATUS_OK;
    auto copy = [&](auto read, auto write, auto value) {
        status = read(in, &value);
        if (status == STATUS_OK) status = write(out, value);
    };
    switch (type) {
        case AHWSCHED_TYPE_BOOL:
            copy(AParcel_readBool, AParcel_writeBool, bool{});
            break;
        case AHWSCHED_TYPE_BYTE:
            copy(AParcel_readByte, AParcel_writeByte, int8_t{});
            break;
        case AHWSCHED_TYPE_INT32:
            copy(AParcel_readInt32, AParcel_writeInt32, int32_t{});
            break;
        case AHWSCHED_TYPE_UINT32:
            copy(AParcel_readUint32, AParcel_writeUint32, uint32_t{});
            break;
        case AHWSCHED_TYPE_INT64:
            copy(AParcel_readInt64, AParcel_writeInt64, int64_t{});
            break;
        case AHWSCHED_TYPE_UINT64:
            copy(AParcel_readUint64, AParcel_writeUint64, uint64_t{});
            break;
        case AHWSCHED_TYPE_FLOAT:
            copy(AParcel_readFloat, AParcel_writeFloat, float{});
            break;
        case AHWSCHED_TYPE_DOUBLE:
            copy(AParcel_readDouble, AParcel_writeDouble, double{});
            break;
        case AHWSCHED_TYPE_STRING: {
            Text text;
            status = readText(in, &text);
            if (status == STATUS_OK) status = writeText(out, text);
            break;
        }
        case AHWSCHED_TYPE_BINDER: {
            AIBinder* binder = nullptr;
            status = AParcel_readStrongBinder(in, &binder);
            if (status == STATUS_OK) status = AParcel_writeStrongBinder(out, binder);
            if (binder != nullptr) AIBinder_decStrong(binder);
            break;
        }
        default:
            status = STATUS_BAD_VALUE;
    }
    return status;
}

binder_status_t copyValue(int32_t type, const AParcel* in, AParcel* out) {
    if ((type & AHWSCHED_TYPE_ARRAY) == 0) return copyElement(type, in, out);
    const int32_t element = type & ~AHWSCHED_TYPE_ARRAY;
    if (element == AHWSCHED_TYPE_BYTE) {
        struct Bytes {
            std::vector<int8_t> bytes;
            bool null = false;
        } bytes;
        binder_status_t status =
                AParcel_readByteArray(in, &bytes, [](void* data, int32_t length, int8_t** buffer) {
                    auto* into = static_cast<Bytes*>(data);
                    into->null = length < 0;
                    if (length > 0) {
                        into->bytes.resize(static_cast<size_t>(length));
                        *buffer = into->bytes.data();
                    }
                    return true;
                });
        if (status != STATUS_OK) return status;
        return AParcel_writeByteArray(out, bytes.null ? nullptr : bytes.bytes.data(),
                                      bytes.null ? -1 : static_cast<int32_t>(bytes.bytes.size()));
    }
    int32_t count = 0;
    binder_status_t status = AParcel_readInt32(in, &count);
    if (status == STATUS_OK) status = AParcel_writeInt32(out, count);
    for (int32_t i = 0; i < count && status == STATUS_OK; ++i) {
        status = copyElement(element, in, out);
    }
    return status;
}

binder_status_t echo(const AParcel* in, AParcel* out, const AHwschedParameter* values,
                     size_t count) {
    AStatus* ok = AStatus_newOk();
    binder_status_t status = AParcel_writeStatusHeader(out, ok);
    AStatus_delete(ok);
    for (size_t i = 0; i < count && status == STATUS_OK; ++i) {
        status = copyValue(values[i].type, in, out);
    }
    return status;
}

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case 1:
            return echo(in, out, kScalars, 10);
        case 2:
            return echo(in, out, kArrays, 9);
        case 3: {
            int32_t count = 0;
            binder_status_t status = AParcel_readInt32(in, &count);
            int64_t total = 0;
            for (int32_t i = 0; i < count && status == STATUS_OK; ++i) {
                int32_t value = 0;
                status = AParcel_readInt32(in, &value);
                total += value;
            }
            return status == STATUS_OK ? AParcel_writeInt64(out, total) : status;
        }
        case 4: {
            Text text;
            const binder_status_t status = readText(in, &text);
            if (status != STATUS_OK) return status;
            std::lock_guard<std::mutex> lock(g_notes_mutex);
            g_notes.push_back(text.null ? "(null)" : text.text.substr(0, text.text.size() - 1));
            return STATUS_OK;
        }
        case 5: {
            AStatus* ok = AStatus_newOk();
            binder_status_t status = AParcel_writeStatusHeader(out, ok);
            AStatus_delete(ok);
            std::lock_guard<std::mutex> lock(g_notes_mutex);
            if (status == STATUS_OK) {
                status = AParcel_writeInt32(out, static_cast<int32_t>(g_notes.size()));
            }
            for (const std::string& note : g_notes) {
                if (status == STATUS_OK) {
                    status = AParcel_writeString(out, note.c_str(),
                                                 static_cast<int32_t>(note.size()));
                }
            }
            return status;
        }
        case 6: {
            Text why;
            binder_status_t status = readText(in, &why);
            if (status != STATUS_OK) return status;
            AStatus* refused =
                    AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, why.text.c_str());
            status = AParcel_writeStatusHeader(out, refused);
            AStatus_delete(refused);
            return status;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

}  // namespace

int main() {
    AIBinder_Class* clazz = AIBinder_Class_define(
            "hwsched.example.IValues", [](void* args) { return args; }, [](void*) {}, onTransact);
    if (clazz == nullptr ||
        AHwschedDescription_attach(clazz, kMethods, sizeof kMethods / sizeof kMethods[0]) !=
                STATUS_OK) {
        std::fprintf(stderr, "cannot define the class\n");
        return 1;
    }
    ndk::SpAIBinder values(AIBinder_new(clazz, nullptr));
    auto sched = ndk::SharedRefBase::make<hwsched::reference::ReferenceService>();
    if (AServiceManager_addService(values.get(), kValuesInstance) != EX_NONE ||
        AServiceManager_addService(sched->asBinder().get(),
                                   "vendor.zelto.hardware.hwsched.ISchedAidlInterface/default") !=
                EX_NONE) {
        std::fprintf(stderr, "cannot register\n");
        return 1;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    ABinderProcess_joinThreadPool();
    return 0;
}
