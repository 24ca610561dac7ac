/*
 * Who may hold the connections this process accepts: at most
 * kMaxAcceptedConnections in all, kMaxAcceptedPerProcess for one peer process
 * and kMaxAcceptedPerOtherUser for the processes of one user other than this
 * process's own. A connection is admitted or refused as it is accepted, from
 * the credentials the kernel gives; a refused peer is told that the service
 * is busy. An admitted connection holds its place until its ticket goes.
 *
 * Threading: safe from any thread.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace hwsched::runtime {

struct AdmissionLimits {
    uint32_t total;
    uint32_t per_process;
    uint32_t per_other_user;
};

class Admission {
  public:
    Admission(AdmissionLimits limits, uid_t own_uid) : limits_(limits), own_uid_(own_uid) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // The process's admission (the limits in limits.h); never destroyed.
    static Admission& process();

    // A place taken; it is given back when the ticket is destroyed. The
    // admission must outlive its tickets.
    class Ticket {
      public:
        Ticket(Admission* admission, pid_t pid, uid_t uid)
            : admission_(admission), pid_(pid), uid_(uid) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { admission_->leave(pid_, uid_); }

      private:
        Admission* const admission_;
        const pid_t pid_;
        const uid_t uid_;
    };

    // A ticket, or null when the peer (pid, uid) is over one of its shares
    // or the total is reached.
    std::unique_ptr<Ticket> admit(pid_t pid, uid_t uid);

    uint32_t admitted() const;

  private:
    void leave(pid_t pid, uid_t uid);

    const AdmissionLimits limits_;
    const uid_t own_uid_;
    mutable std::mutex mutex_;
    uint32_t total_ = 0;
    std::unordered_map<pid_t, uint32_t> per_process_;
    std::unordered_map<uid_t, uint32_t> per_user_;
};

}  // namespace hwsched::runtime
