/*
 * Dispatches one request to the matching interface method and records status, duration and any
 * answer in a CallOutcome, which the two describing functions turn into a transcript line or JSON.
 * A result is stored just for a successful two-way call, so an outcome from makeCall() that is ok
 * but has neither text nor number was one-way.
 */
#include "call_runner.h"

#include <algorithm>

namespace hwsched::cli {

using aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface;

CallOutcome makeCall(ISchedAidlInterface& target, const CallRequest& request) {
    CallOutcome outcome;
    std::string text;
    int32_t number = 0;
    const auto start = std::chrono::steady_clock::now();
    ndk::ScopedAStatus status;
    if (const auto* c = std::get_if<CurTimeCall>(&request)) {
        status = target.cur_time(c->time, c->name, c->source);
        outcome.one_way = true;
    } else if (const auto* g = std::get_if<GetSchedDataCall>(&request)) {
        status = target.get_sched_data(g->query, &text);
    } else if (const auto* m = std::get_if<SchedMsgCall>(&request)) {
        status = target.sched_msg(m->kind, m->text, m->value);
        outcome.one_way = true;
    } else if (std::holds_alternative<VersionCall>(request)) {
        status = target.getInterfaceVersion(&number);
    } else {
        status = target.getInterfaceHash(&text);
    }
    // Taken before the status is unpacked, so that this work does not count towards elapsed.
    outcome.elapsed = std::chrono::steady_clock::now() - start;
    outcome.ok = status.isOk();
    // With a null status pointer, outcome.status keeps its default value.
    if (status.get() != nullptr) outcome.status = statusParts(status.get());
    if (outcome.ok) {
        if (std::holds_alternative<VersionCall>(request)) {
            outcome.number = number;
        } else if (!outcome.one_way) {
            outcome.text = std::move(text);
        }
    }
    return outcome;
}

std::string describeOutcome(const CallOutcome& outcome) {
    if (!outcome.ok) return describeStatus(outcome.status);
    if (outcome.number) return "OK " + std::to_string(*outcome.number);
    if (outcome.text) {
        // Shown as it came unless a byte would break the transcript's line.
        const bool plain = std::none_of(outcome.text->begin(), outcome.text->end(), [](char c) {
            // Without the cast, non-ASCII UTF-8 bytes would be negative where char is signed and
            // count as control characters.
            return static_cast<unsigned char>(c) < 0x20;
        });
        return "OK " + (plain ? *outcome.text : jsonText(*outcome.text));
    }
    return "OK (one-way, sent)";
}

nlohmann::json outcomeJson(const CallRequest& request, const CallOutcome& outcome) {
    // Fractional microseconds keep the nanoseconds: 1500 ns is written as 1.5.
    nlohmann::json out = {
            {"operation", operationName(request)},
            {"call", describeCall(request)},
            {"ok", outcome.ok},
            {"one_way", outcome.one_way},
            {"elapsed_us", std::chrono::duration<double, std::micro>(outcome.elapsed).count()}};
    // makeCall() sets at most one of text and number, so both can share the result key; a one-way
    // call has none.
    if (outcome.text) out["result"] = *outcome.text;
    if (outcome.number) out["result"] = *outcome.number;
    if (!outcome.ok) out["status"] = statusJson(outcome.status);
    return out;
}

}  // namespace hwsched::cli
