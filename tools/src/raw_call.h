/*
 * `hwsched call --descriptor D --code N`: one transaction of any interface,
 * with typed arguments, and its reply read as far as the given reply types
 * say. Nothing here knows ISchedAidlInterface.
 */
#pragma once

#include "typed_value.h"

#include <chrono>
#include <string>
#include <vector>

namespace hwsched::cli {

struct RawCallOptions {
    std::string instance;  // resolved: a full name
    std::string descriptor;
    uint32_t code = 0;
    bool one_way = false;
    /* Whether the reply starts with a status header, as the replies of
     * generated interfaces do. */
    bool status_header = true;
    std::vector<TypedValue> args;
    std::vector<ValueType> reply_types;
    bool json = false;
    std::chrono::milliseconds timeout{};
};

/* Looks the instance up, checks that it serves the descriptor, makes the
 * call and prints what came back; the result is the exit code. */
int runRawCall(const RawCallOptions& options);

}  // namespace hwsched::cli
