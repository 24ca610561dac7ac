#include "subcommands.h"

namespace hwsched::cli {

const char* const kExitCodesHelp =
        "Exit status: 0 success; 1 failure (a call status that is not OK, no such service, an\n"
        "answer that could not be written); 2 a bad command line (nothing was called);\n"
        "3 the instance is registered but does not answer; 4 the --timeout bound passed.";

const std::vector<AddSubcommand>& subcommandTable() {
    static const std::vector<AddSubcommand> table = {
            addServeCommand, addListCommand,  addWaitCommand,    addCallCommand,
            addDumpCommand,  addDemoCommand,  addStatsCommand, addMonitorCommand,
            addPolicyCommand,
#ifdef HWSCHED_HAS_BRIDGE
            addBridgeCommand,
#endif
    };
    return table;
}

}  // namespace hwsched::cli
