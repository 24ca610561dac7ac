/*
 * A service's own description of its interface (hwsched/binder_description.h)
 * as the tool uses it: `describe` prints it, `list --long` counts its
 * methods, and `call INSTANCE METHOD` takes the types of its arguments and
 * reply from it.
 */
#pragma once

#include "typed_value.h"

#include <android/binder_status.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace hwsched::cli {

struct DescribedParameter {
    TypeSpec type;
    std::string name;  // may be empty
};

struct MethodDescription {
    std::string name;
    uint32_t code = 0;
    bool one_way = false;
    bool status_header = false;
    std::vector<DescribedParameter> arguments;
    std::vector<DescribedParameter> results;
};

struct InterfaceDescription {
    std::string descriptor;
    std::vector<MethodDescription> methods;  // in code order
};

/* Asks the instance's process for the description of its object, within
 * timeout. STATUS_OK and *out, or the status of AHwschedDescription_query. */
[[nodiscard]] binder_status_t fetchDescription(const std::string& instance,
                                               std::chrono::milliseconds timeout,
                                               InterfaceDescription* out);

/* Why fetching failed, in one line, with the exit code that fits. */
struct DescriptionFailure {
    std::string error;
    int exit_code = 0;
};
DescriptionFailure describeDescriptionFailure(const std::string& instance, binder_status_t status,
                                              std::chrono::milliseconds timeout);

/* The method named `name`, or of the code that `name` spells; null when
 * there is none. */
const MethodDescription* findMethod(const InterfaceDescription& description,
                                    const std::string& name);

/* "get_sched_data(string query) -> string", "oneway sched_msg(int32 kind,
 * string text, int32 value)". */
std::string methodSignature(const MethodDescription& method);

/* {"descriptor", "methods": [{"name", "code", "oneway", "status_header",
 * "arguments": [{"type", "name"}], "results": [...]}]}. */
nlohmann::json descriptionJson(const InterfaceDescription& description);

}  // namespace hwsched::cli
