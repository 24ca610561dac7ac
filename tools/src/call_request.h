/*
 * The operations that `hwsched call` makes, parsed from the words of its
 * command line: the argument check happens here, before any binder exists,
 * so that a bad argument is a usage error and never a call.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace hwsched::cli {

struct CurTimeCall {
    int64_t time = 0;
    std::string name;
    int32_t source = 0;
};
struct GetSchedDataCall {
    std::string query;
};
struct SchedMsgCall {
    int32_t kind = 0;
    std::string text;
    int32_t value = 0;
};
struct VersionCall {};
struct HashCall {};

using CallRequest =
        std::variant<CurTimeCall, GetSchedDataCall, SchedMsgCall, VersionCall, HashCall>;

/* Either a request or a one-line usage message that names the wrong
 * argument. */
struct ParsedCall {
    bool ok = false;
    CallRequest request;
    std::string error;
};

[[nodiscard]] ParsedCall parseCall(const std::string& operation,
                                   const std::vector<std::string>& args);

/* Whether `word` names one of the operations above. */
bool isOperation(const std::string& word);

/* One line per operation with its arguments, for --help. */
std::string callUsage();

/* The operation's name as `call` takes it, and its arguments as the call
 * carries them, for transcripts and JSON. */
const char* operationName(const CallRequest& request);
std::string describeCall(const CallRequest& request);

}  // namespace hwsched::cli
