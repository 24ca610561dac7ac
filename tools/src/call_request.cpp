#include "call_request.h"

#include "json_text.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace hwsched::cli {
namespace {

enum class Kind { kInt32, kInt64, kText };

struct Parameter {
    const char* name;
    // Used for messages alone: the range that parseInt() enforces comes from the type of the field
    // it fills, so the two have to agree.
    Kind kind;
};

struct Signature {
    const char* operation;
    std::vector<Parameter> parameters;
};

/* In the order of CallRequest's alternatives: operationName() indexes it. */
const std::vector<Signature>& signatures() {
    static const std::vector<Signature> table = {
            {"cur_time", {{"TIME", Kind::kInt64}, {"NAME", Kind::kText}, {"SOURCE", Kind::kInt32}}},
            {"get_sched_data", {{"QUERY", Kind::kText}}},
            {"sched_msg", {{"KIND", Kind::kInt32}, {"TEXT", Kind::kText}, {"VALUE", Kind::kInt32}}},
            {"version", {}},
            {"hash", {}},
    };
    return table;
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::kInt32:
            return "INT32";
        case Kind::kInt64:
            return "INT64";
        case Kind::kText:
            return "TEXT";
    }
    return "?";
}

std::string usageOf(const Signature& signature) {
    std::string usage = signature.operation;
    for (const Parameter& p : signature.parameters) {
        usage += std::string(" ") + p.name + ":" + kindName(p.kind);
    }
    return usage;
}

template <typename Int>
bool parseInt(const std::string& word, const Signature& signature, std::size_t index, Int* out,
              std::string* error) {
    const Parameter& p = signature.parameters[index];
    const std::string where = std::string(signature.operation) + ": argument " +
                              std::to_string(index + 1) + " " + p.name;
    const char* begin = word.data();
    const char* end = begin + word.size();
    // from_chars ignores the locale and takes a leading minus, but no plus sign or leading space.
    const auto [ptr, ec] = std::from_chars(begin, end, *out);
    // Checked first, because an overlong number followed by junk is reported as out of range too:
    // 99999999999x as an INT32 gets the range message.
    if (ec == std::errc::result_out_of_range) {
        *error = where + " is out of range for " + kindName(p.kind) + " (" +
                 std::to_string(std::numeric_limits<Int>::min()) + " to " +
                 std::to_string(std::numeric_limits<Int>::max()) + "): '" + word + "'";
        return false;
    }
    // Requiring ptr to reach the end rejects 12x, where the digits parse but a character is left;
    // an empty word fails through ec.
    if (ec != std::errc() || ptr != end) {
        *error = where + " must be a decimal " + kindName(p.kind) + ", not '" + word + "'";
        return false;
    }
    return true;
}

}  // namespace

ParsedCall parseCall(const std::string& operation, const std::vector<std::string>& args) {
    ParsedCall parsed;
    const Signature* signature = nullptr;
    std::string known;
    for (const Signature& s : signatures()) {
        // No early exit on a match: known collects every name for the error message.
        if (operation == s.operation) signature = &s;
        known += (known.empty() ? "" : ", ") + std::string(s.operation);
    }
    if (signature == nullptr) {
        parsed.error = "unknown operation '" + operation + "' (known: " + known + ")";
        return parsed;
    }
    const std::vector<Parameter>& params = signature->parameters;
    if (args.size() < params.size()) {
        // args.size() is the index of the first parameter without a word: cur_time 5 gives 1, so
        // the message names argument 2 NAME.
        const std::size_t missing = args.size();
        parsed.error = std::string(signature->operation) + ": argument " +
                       std::to_string(missing + 1) + " " + params[missing].name +
                       " is missing (usage: " + usageOf(*signature) + ")";
        return parsed;
    }
    if (args.size() > params.size()) {
        parsed.error = std::string(signature->operation) + ": unexpected argument " +
                       std::to_string(params.size() + 1) + " '" + args[params.size()] +
                       "' (usage: " + usageOf(*signature) + ")";
        return parsed;
    }

    // The counts match from here on, so indexing args by a parameter's position stays in range.
    std::string* error = &parsed.error;
    if (operation == "cur_time") {
        CurTimeCall call;
        call.name = args[1];
        // The index passed with each word selects the parameter named in the error; the || stops
        // at the first bad word, so one error is reported.
        if (!parseInt(args[0], *signature, 0, &call.time, error) ||
            !parseInt(args[2], *signature, 2, &call.source, error)) {
            return parsed;
        }
        parsed.request = std::move(call);
    } else if (operation == "get_sched_data") {
        parsed.request = GetSchedDataCall{args[0]};
    } else if (operation == "sched_msg") {
        SchedMsgCall call;
        call.text = args[1];
        if (!parseInt(args[0], *signature, 0, &call.kind, error) ||
            !parseInt(args[2], *signature, 2, &call.value, error)) {
            return parsed;
        }
        parsed.request = std::move(call);
    } else if (operation == "version") {
        parsed.request = VersionCall{};
    } else {
        parsed.request = HashCall{};
    }
    // Set last: the early returns leave ok false, and request then still holds a default
    // CurTimeCall.
    parsed.ok = true;
    return parsed;
}

bool isOperation(const std::string& word) {
    for (const Signature& s : signatures()) {
        if (word == s.operation) return true;
    }
    return false;
}

std::string callUsage() {
    std::string usage;
    for (const Signature& s : signatures()) usage += "  " + usageOf(s) + "\n";
    return usage;
}

const char* operationName(const CallRequest& request) {
    // index() is the alternative's position, so a SchedMsgCall gives 2 and picks the third row.
    return signatures()[request.index()].operation;
}

std::string describeCall(const CallRequest& request) {
    struct Visitor {
        std::string operator()(const CurTimeCall& c) const {
            return "cur_time(" + std::to_string(c.time) + ", " + jsonText(c.name) + ", " +
                   std::to_string(c.source) + ")";
        }
        std::string operator()(const GetSchedDataCall& c) const {
            return "get_sched_data(" + jsonText(c.query) + ")";
        }
        std::string operator()(const SchedMsgCall& c) const {
            return "sched_msg(" + std::to_string(c.kind) + ", " + jsonText(c.text) + ", " +
                   std::to_string(c.value) + ")";
        }
        std::string operator()(const VersionCall&) const { return "getInterfaceVersion()"; }
        std::string operator()(const HashCall&) const { return "getInterfaceHash()"; }
    };
    // std::visit needs an overload for each alternative, so a new one without its text fails to
    // compile.
    return std::visit(Visitor{}, request);
}

}  // namespace hwsched::cli
