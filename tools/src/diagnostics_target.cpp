#include "diagnostics_target.h"

#include "deadline.h"
#include "instance.h"
#include "status_text.h"
#include "subcommands.h"
#include "system_access.h"

namespace hwsched::cli {

std::string DiagnosticsTarget::resolved() const {
    // Empty stands for "no name"; instanceOrNull() turns this case into a null pointer.
    if (pid > 0) return {};
    return resolveInstance(instance.empty() ? defaultInstance() : instance);
}

std::string DiagnosticsTarget::describe() const {
    return pid > 0 ? "process " + std::to_string(pid) : resolved();
}

// The options write straight into `target`, so it must outlive the parse.
void addTargetOptions(CLI::App& command, DiagnosticsTarget* target) {
    CLI::Option* instance = command.add_option(
            "instance", target->instance,
            "The instance whose process to ask: a full name, or a short one such as 'default' "
            "(the default)");
    // PositiveNumber refuses 0, which is thus free to mean that no pid was given. Giving both a
    // pid and an instance is a parse error.
    command.add_option("--pid", target->pid,
                       "The process to ask by its pid: one that serves an instance or has a "
                       "thread pool")
            ->check(CLI::PositiveNumber)
            ->excludes(instance);
    addSystemOption(command);
}

std::string describeDiagnosticsFailure(const DiagnosticsTarget& target, binder_status_t status,
                                       std::chrono::milliseconds timeout) {
    const std::string who = target.describe();
    switch (status) {
        case STATUS_NAME_NOT_FOUND:
            return target.pid > 0 ? "no process " + std::to_string(target.pid) +
                                            " listens in the registry directory (it serves "
                                            "no instance and has no thread pool, or is gone)"
                                  : "no service registered as " + who;
        case STATUS_PERMISSION_DENIED:
            return who + " belongs to another user: only its own user and root may ask";
        case STATUS_INVALID_OPERATION:
            return "monitoring is off in " + who +
                   " (it was started with HWSCHED_MONITOR=0, or called "
                   "AHwschedMonitor_enable(false))";
        case STATUS_WOULD_BLOCK:
            return who + " is busy (it answers as many such requests as it takes); try again";
        case STATUS_TIMED_OUT:
            return "timed out after " + formatDuration(timeout) + " waiting for " + who +
                   " to answer (is it stopped?)";
        default:
            return "asking " + who + " failed: " + describeTransportStatus(status);
    }
}

int diagnosticsFailureExit(binder_status_t status) {
    // A busy or refusing target counts as a plain failure; only a timeout has its own code.
    return status == STATUS_TIMED_OUT ? kExitTimedOut : kExitFailure;
}

}  // namespace hwsched::cli
