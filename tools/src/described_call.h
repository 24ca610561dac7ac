/*
 * `hwsched call INSTANCE METHOD ARGS...`: a call of any interface whose
 * service describes it, by method name (or code), its arguments typed and
 * its reply read as the description says.
 */
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace hwsched::cli {

struct DescribedCallOptions {
    std::string instance;  // as given: a full or a short name
    std::string method;
    std::vector<std::string> args;
    bool json = false;
    std::chrono::milliseconds timeout{};
};

/* Asks the service for its description, checks the arguments against it
 * (a bad one is a usage error: nothing is called), makes the call and
 * prints what came back; the result is the exit code. */
int runDescribedCall(const DescribedCallOptions& options);

}  // namespace hwsched::cli
