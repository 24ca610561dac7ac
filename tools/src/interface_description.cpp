#include "interface_description.h"

#include "deadline.h"
#include "instance.h"
#include "status_text.h"
#include "subcommands.h"

#include <hwsched/binder_description.h>
#include <hwsched/binder_introspection.h>

#include <charconv>
#include <limits>
#include <memory>

namespace hwsched::cli {
namespace {

struct TypeCode {
    int32_t code;
    ValueType type;
};

constexpr TypeCode kTypeCodes[] = {
        {AHWSCHED_TYPE_BOOL, ValueType::kBool},     {AHWSCHED_TYPE_BYTE, ValueType::kByte},
        {AHWSCHED_TYPE_INT32, ValueType::kInt32},   {AHWSCHED_TYPE_UINT32, ValueType::kUint32},
        {AHWSCHED_TYPE_INT64, ValueType::kInt64},   {AHWSCHED_TYPE_UINT64, ValueType::kUint64},
        {AHWSCHED_TYPE_FLOAT, ValueType::kFloat},   {AHWSCHED_TYPE_DOUBLE, ValueType::kDouble},
        {AHWSCHED_TYPE_STRING, ValueType::kString}, {AHWSCHED_TYPE_BINDER, ValueType::kBinder},
};

// The platform has checked every type of a description it hands out.
TypeSpec specOf(int32_t type) {
    const int32_t element = type & ~AHWSCHED_TYPE_ARRAY;
    for (const TypeCode& entry : kTypeCodes) {
        if (entry.code == element) return {entry.type, (type & AHWSCHED_TYPE_ARRAY) != 0};
    }
    return {};
}

std::vector<DescribedParameter> parametersOf(const AHwschedParameter* values, uint32_t count) {
    std::vector<DescribedParameter> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back({specOf(values[i].type), values[i].name});
    return out;
}

std::string parameterList(const std::vector<DescribedParameter>& values) {
    std::string text;
    for (const DescribedParameter& value : values) {
        if (!text.empty()) text += ", ";
        text += typeSpecName(value.type) + (value.name.empty() ? "" : " " + value.name);
    }
    return text;
}

nlohmann::json parametersJson(const std::vector<DescribedParameter>& values) {
    nlohmann::json out = nlohmann::json::array();
    for (const DescribedParameter& value : values) {
        out.push_back({{"type", typeSpecName(value.type)}, {"name", value.name}});
    }
    return out;
}

}  // namespace

binder_status_t fetchDescription(const std::string& instance, std::chrono::milliseconds timeout,
                                 InterfaceDescription* out) {
    AHwschedDescription* raw = nullptr;
    const int32_t bound = static_cast<int32_t>(
            std::min<int64_t>(timeout.count(), std::numeric_limits<int32_t>::max()));
    const binder_status_t status = AHwschedDescription_query(instance.c_str(), bound, &raw);
    if (status != STATUS_OK) return status;
    std::unique_ptr<AHwschedDescription, decltype(&AHwschedDescription_free)> owned(
            raw, AHwschedDescription_free);
    out->descriptor = AHwschedDescription_getDescriptor(raw);
    out->methods.clear();
    size_t count = 0;
    const AHwschedMethod* methods = AHwschedDescription_getMethods(raw, &count);
    for (size_t i = 0; i < count; ++i) {
        const AHwschedMethod& method = methods[i];
        out->methods.push_back({method.name, method.code,
                                (method.flags & AHWSCHED_METHOD_ONEWAY) != 0,
                                (method.flags & AHWSCHED_METHOD_STATUS_HEADER) != 0,
                                parametersOf(method.arguments, method.argument_count),
                                parametersOf(method.results, method.result_count)});
    }
    return STATUS_OK;
}

DescriptionFailure describeDescriptionFailure(const std::string& instance, binder_status_t status,
                                              std::chrono::milliseconds timeout) {
    switch (status) {
        case STATUS_INVALID_OPERATION: {
            // The service is there: say what it serves.
            FoundService found = findService(instance);
            const char* serves = AHwschedBinder_getInterfaceDescriptor(found.binder.get());
            return {instance + " serves " + (serves != nullptr ? serves : "an interface") +
                            ", which gives no description of its methods (call --descriptor D "
                            "--code N calls it by code)",
                    kExitFailure};
        }
        case STATUS_WOULD_BLOCK:
            return {instance + " is busy (it answers as many such requests as it takes); try "
                               "again",
                    kExitFailure};
        case STATUS_TIMED_OUT:
            return {"timed out after " + formatDuration(timeout) + " waiting for " + instance +
                            " to answer (is it stopped?)",
                    kExitTimedOut};
        case STATUS_BAD_VALUE:
            return {instance + " sent a description that breaks the protocol", kExitFailure};
        default: {
            // A lookup says best why the instance cannot be reached.
            FoundService found = findService(instance);
            if (found.binder.get() == nullptr) return {found.error, found.exit_code};
            return {"asking " + instance + " for its description failed: " +
                            describeTransportStatus(status),
                    kExitFailure};
        }
    }
}

const MethodDescription* findMethod(const InterfaceDescription& description,
                                    const std::string& name) {
    for (const MethodDescription& method : description.methods) {
        if (method.name == name) return &method;
    }
    uint32_t code = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), code);
    if (error != std::errc() || end != name.data() + name.size()) return nullptr;
    for (const MethodDescription& method : description.methods) {
        if (method.code == code) return &method;
    }
    return nullptr;
}

std::string methodSignature(const MethodDescription& method) {
    std::string text = (method.one_way ? "oneway " : "") + method.name + "(" +
                       parameterList(method.arguments) + ")";
    if (!method.results.empty()) text += " -> " + parameterList(method.results);
    return text;
}

nlohmann::json descriptionJson(const InterfaceDescription& description) {
    nlohmann::json methods = nlohmann::json::array();
    for (const MethodDescription& method : description.methods) {
        methods.push_back({{"name", method.name},
                           {"code", method.code},
                           {"oneway", method.one_way},
                           {"status_header", method.status_header},
                           {"arguments", parametersJson(method.arguments)},
                           {"results", parametersJson(method.results)}});
    }
    return {{"descriptor", description.descriptor}, {"methods", methods}};
}

}  // namespace hwsched::cli
