#include "raw_call.h"

#include "deadline.h"
#include "instance.h"
#include "json_text.h"
#include "status_text.h"
#include "subcommands.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <hwsched/binder_description.h>
#include <hwsched/binder_introspection.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

namespace hwsched::cli {
namespace {

/* A class of the descriptor, for the check that the remote object serves
 * it. The tool serves no object of it, so its callbacks never run. */
const AIBinder_Class* classOf(const std::string& descriptor) {
    return AIBinder_Class_define(
            descriptor.c_str(), [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
}

std::string describeRawCall(const RawCallOptions& options) {
    const bool by_name = !options.method.empty();
    std::string text = by_name ? options.method + "("
                               : options.descriptor + " code " + std::to_string(options.code) + "(";
    for (size_t i = 0; i < options.args.size(); ++i) {
        const TypedValue& arg = options.args[i];
        text += (i == 0 ? "" : ", ") + (by_name && !arg.null && !arg.array &&
                                                        arg.type == ValueType::kString
                                                ? jsonText(std::get<std::string>(arg.value))
                                        : by_name ? typedValuePlain(arg)
                                                  : typedValueText(arg));
    }
    return text + ")";
}

// Keeps three kinds of failure apart. `transport` is set by preparing and sending only, so a value
// that cannot be written or read fills `error` and leaves it STATUS_OK. An exception returned by
// the service appears in `status` alone, with `error` empty.
struct RawOutcome {
    std::string error;  // empty when the call and every read succeeded
    binder_status_t transport = STATUS_OK;
    bool header_read = false;
    StatusParts status;  // the reply's status header, when read
    std::vector<TypedValue> values;
    size_t unread_bytes = 0;
};

RawOutcome transact(AIBinder* binder, const RawCallOptions& options) {
    RawOutcome outcome;
    AParcel* in = nullptr;
    outcome.transport = AIBinder_prepareTransaction(binder, &in);
    if (outcome.transport != STATUS_OK) {
        outcome.error = "cannot prepare the request: " + describeTransportStatus(outcome.transport);
        return outcome;
    }
    ndk::ScopedAParcel request(in);
    for (size_t i = 0; i < options.args.size(); ++i) {
        if (const binder_status_t written = writeTypedValue(request.get(), options.args[i]);
            written != STATUS_OK) {
            outcome.error = "cannot write argument " + std::to_string(i + 1) + ": " +
                            describeTransportStatus(written);
            return outcome;
        }
    }
    AParcel* out = nullptr;
    in = request.release();
    outcome.transport = AIBinder_transact(binder, options.code, &in, &out,
                                          options.one_way ? FLAG_ONEWAY : 0);
    ndk::ScopedAParcel reply(out);
    if (outcome.transport != STATUS_OK) {
        outcome.error = "the transaction failed: " + describeTransportStatus(outcome.transport);
        return outcome;
    }
    if (options.one_way) return outcome;

    if (options.status_header) {
        AStatus* header = nullptr;
        const binder_status_t read = AParcel_readStatusHeader(reply.get(), &header);
        ndk::ScopedAStatus status(header);
        if (read != STATUS_OK) {
            outcome.error =
                    AParcel_getDataSize(reply.get()) == 0
                            ? "the reply is empty, with no status header: a one-way code sends "
                              "none (call it with --oneway), and a reply that has no header is "
                              "read with --no-status-header"
                            : "the reply does not start with a status header (" +
                                      describeTransportStatus(read) +
                                      "); a reply that has none is read with --no-status-header";
            return outcome;
        }
        outcome.header_read = true;
        outcome.status = statusParts(status.get());
        // A status that is not OK ends the reply: nothing follows it.
        if (!status.isOk()) return outcome;
    }
    for (size_t i = 0; i < options.reply_types.size(); ++i) {
        TypedValue value;
        if (const binder_status_t read = readTypedValue(reply.get(), options.reply_types[i], &value);
            read != STATUS_OK) {
            outcome.error = "cannot read reply value " + std::to_string(i + 1) + " (" +
                            typeSpecName(options.reply_types[i]) +
                            "): " + describeTransportStatus(read);
            break;
        }
        outcome.values.push_back(std::move(value));
    }
    const int32_t size = AParcel_getDataSize(reply.get());
    const int32_t position = AParcel_getDataPosition(reply.get());
    if (size > position) outcome.unread_bytes = static_cast<size_t>(size - position);
    return outcome;
}

bool succeeded(const RawOutcome& outcome) {
    // The status counts only if a header was read; without one, `error` alone decides. Unread
    // bytes do not make a call fail.
    return outcome.error.empty() && (!outcome.header_read || outcome.status.exception == EX_NONE);
}

void printText(const RawCallOptions& options, const RawOutcome& outcome) {
    if (options.one_way && outcome.error.empty()) {
        std::cout << "sent (one-way)\n";
        return;
    }
    if (!options.method.empty()) {
        // As the reference operations print their answers.
        if (succeeded(outcome) && outcome.values.empty()) std::cout << "done\n";
        for (const TypedValue& value : outcome.values) std::cout << typedValuePlain(value) << "\n";
    } else if (outcome.header_read) {
        std::cout << "status " << (outcome.status.exception == EX_NONE
                                           ? std::string("OK")
                                           : describeStatus(outcome.status))
                  << "\n";
    }
    if (options.method.empty()) {
        for (const TypedValue& value : outcome.values) std::cout << typedValueText(value) << "\n";
    }
    if (outcome.unread_bytes != 0) {
        std::cout << "(" << outcome.unread_bytes << " more bytes in the reply)\n";
    }
    if (!outcome.error.empty()) {
        std::cerr << "hwsched call: " << describeRawCall(options) << ": " << outcome.error << "\n";
    } else if (outcome.header_read && outcome.status.exception != EX_NONE) {
        std::cerr << "hwsched call: " << describeRawCall(options)
                  << " failed: " << describeStatus(outcome.status) << "\n";
    }
}

nlohmann::json outcomeJson(const RawCallOptions& options, const RawOutcome& outcome,
                           std::chrono::nanoseconds elapsed) {
    nlohmann::json values = nlohmann::json::array();
    for (const TypedValue& value : outcome.values) values.push_back(typedValueJson(value));
    nlohmann::json out = {
            {"instance", options.instance},
            {"descriptor", options.descriptor},
            {"code", options.code},
            {"one_way", options.one_way},
            {"ok", succeeded(outcome)},
            {"elapsed_us", std::chrono::duration<double, std::micro>(elapsed).count()},
            {"values", values},
            {"unread_bytes", outcome.unread_bytes}};
    if (!options.method.empty()) out["method"] = options.method;
    if (outcome.header_read) out["status"] = statusJson(outcome.status);
    if (outcome.transport != STATUS_OK) {
        out["transport_status"] = transportStatusName(outcome.transport);
        out["transport_status_code"] = outcome.transport;
    }
    if (!outcome.error.empty()) out["error"] = outcome.error;
    return out;
}

/* The name of the method that the instance's own description says is
 * one-way at `code` of `descriptor`; nothing when it says otherwise, or
 * gives no description (the call then goes as asked). */
std::optional<std::string> oneWayMethod(const RawCallOptions& options, std::chrono::milliseconds left) {
    AHwschedDescription* raw = nullptr;
    if (AHwschedDescription_query(options.instance.c_str(),
                                  static_cast<int32_t>(std::max<int64_t>(left.count(), 1)),
                                  &raw) != STATUS_OK) {
        return std::nullopt;
    }
    std::unique_ptr<AHwschedDescription, void (*)(AHwschedDescription*)> description(
            raw, AHwschedDescription_free);
    if (options.descriptor != AHwschedDescription_getDescriptor(description.get())) return std::nullopt;
    size_t count = 0;
    const AHwschedMethod* methods = AHwschedDescription_getMethods(description.get(), &count);
    for (size_t i = 0; i < count; ++i) {
        if (methods[i].code == options.code && (methods[i].flags & AHWSCHED_METHOD_ONEWAY) != 0) {
            return std::string(methods[i].name);
        }
    }
    return std::nullopt;
}

}  // namespace

int runRawCall(const RawCallOptions& options) {
    Watchdog watchdog("call", options.timeout);
    watchdog.waitingFor(lookupText(options.instance));
    FoundService found = findService(options.instance);
    if (found.binder.get() != nullptr && !AIBinder_associateClass(found.binder.get(),
                                                                  classOf(options.descriptor))) {
        const char* serves = AHwschedBinder_getInterfaceDescriptor(found.binder.get());
        found.error = options.instance + " serves " +
                      (serves != nullptr ? serves : "another interface") + ", not " +
                      options.descriptor;
        found.exit_code = kExitFailure;
        found.binder.set(nullptr);
    }
    if (found.binder.get() == nullptr) {
        std::cerr << "hwsched call: " << found.error << "\n";
        if (options.json) {
            std::cout << jsonText({{"instance", options.instance},
                                   {"descriptor", options.descriptor},
                                   {"code", options.code},
                                   {"ok", false},
                                   {"error", found.error}})
                      << "\n";
        }
        return found.exit_code;
    }

    // A one-way method sent as a two-way transaction would run, and its
    // empty reply would read as a failure: refused before it is sent.
    if (!options.one_way) {
        watchdog.waitingFor("waiting for " + options.instance + " to describe its interface");
        if (const std::optional<std::string> method = oneWayMethod(options, watchdog.left())) {
            std::cerr << "hwsched call: code " << options.code << " of " << options.descriptor
                      << " is the one-way method " << *method
                      << ", which sends no reply: call it with --oneway (nothing was sent)\n";
            return kExitUsage;
        }
    }
    watchdog.waitingFor("waiting for " + options.instance + " to answer " +
                        describeRawCall(options));
    const auto start = std::chrono::steady_clock::now();
    const RawOutcome outcome = transact(found.binder.get(), options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (options.json) {
        std::cout << jsonText(outcomeJson(options, outcome, elapsed)) << "\n";
    } else {
        printText(options, outcome);
    }
    return succeeded(outcome) ? kExitOk : kExitFailure;
}

}  // namespace hwsched::cli
