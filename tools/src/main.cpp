// hwsched: serve, inspect and call ISchedAidlInterface services from a shell.
#include "subcommands.h"

#include <iostream>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    using namespace hwsched::cli;

    CLI::App app{
            "Serve, inspect and call vendor.zelto.hardware.hwsched.ISchedAidlInterface "
            "services.\nServices register in the directory named by HWSCHED_REGISTRY_DIR "
            "(default $XDG_RUNTIME_DIR/binder, else /tmp/hwsched-binder-<uid>).",
            "hwsched"};
    app.require_subcommand(1, 1);
    const std::vector<Subcommand> subcommands = {addServeCommand(app), addListCommand(app),
                                                 addCallCommand(app), addDumpCommand(app),
                                                 addDemoCommand(app)};
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A word that is no subcommand is left over, and CLI11 only says
        // that a subcommand is required: name the word instead.
        const std::vector<std::string> left = app.remaining();
        if (app.get_subcommands().empty() && !left.empty()) {
            std::cerr << "hwsched: unknown "
                      << (left.front().rfind('-', 0) == 0 ? "option" : "command") << " '"
                      << left.front() << "' (commands: serve, list, call, dump, demo)";
        } else {
            std::cerr << "hwsched: " << e.what();
        }
        std::cerr << "\nRun 'hwsched --help' or 'hwsched COMMAND --help' for usage.\n";
        return kExitUsage;
    }
    for (const Subcommand& subcommand : subcommands) {
        if (subcommand.command->parsed()) return subcommand.run();
    }
    return kExitUsage;
}
