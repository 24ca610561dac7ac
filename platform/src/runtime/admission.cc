/*
 * Counts admitted connections in total, per process and per user, and refuses one that would pass
 * a limit. admit() and leave() change the counts under one mutex, and each admission must be
 * matched by one leave() with the same pid and uid.
 */
#include "runtime/admission.h"

#include <unistd.h>

#include "runtime/limits.h"

namespace hwsched::runtime {

Admission& Admission::process() {
    // Never deleted, so it stays usable while static objects are destroyed at exit.
    static Admission* admission =
            new Admission(AdmissionLimits{kMaxAcceptedConnections, kMaxAcceptedPerProcess,
                                          kMaxAcceptedPerOtherUser},
                          ::geteuid());
    return *admission;
}

std::unique_ptr<Admission::Ticket> Admission::admit(pid_t pid, uid_t uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (total_ >= limits_.total) return nullptr;
    auto of_process = per_process_.find(pid);
    if (of_process != per_process_.end() && of_process->second >= limits_.per_process) {
        return nullptr;
    }
    // Only other users have a per-user limit. Counting starts after the last check, so a refusal
    // changes nothing.
    if (uid != own_uid_) {
        auto of_user = per_user_.find(uid);
        if (of_user != per_user_.end() && of_user->second >= limits_.per_other_user) return nullptr;
        ++per_user_[uid];
    }
    ++per_process_[pid];
    ++total_;
    return std::make_unique<Ticket>(this, pid, uid);
}

uint32_t Admission::admitted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

void Admission::leave(pid_t pid, uid_t uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    --total_;
    // Entries that reach zero are erased, so the maps don't grow with peers that have left.
    if (auto found = per_process_.find(pid); found != per_process_.end() && --found->second == 0) {
        per_process_.erase(found);
    }
    if (uid == own_uid_) return;
    if (auto found = per_user_.find(uid); found != per_user_.end() && --found->second == 0) {
        per_user_.erase(found);
    }
}

}  // namespace hwsched::runtime
