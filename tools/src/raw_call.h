/*
 * One transaction of any interface, with typed arguments, and its reply read
 * as far as the given reply types say: `hwsched call --descriptor D --code
 * N`, and `hwsched call INSTANCE METHOD` with the types of the service's
 * description. Nothing here knows ISchedAidlInterface.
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
    std::vector<TypeSpec> reply_types;
    /* The method's name, for a call by name: then the reply's values are
     * printed alone, one a line, as the reference operations print theirs. */
    std::string method;
    bool json = false;
    std::chrono::milliseconds timeout{};
};

/* Looks the instance up, checks that it serves the descriptor, makes the
 * call and prints what came back; the result is the exit code. */
int runRawCall(const RawCallOptions& options);

}  // namespace hwsched::cli
