// hwsched: serve, inspect and call binder services from a shell.
#include "output.h"
#include "subcommands.h"

#include <aidl/vendor/zelto/hardware/hwsched/ISchedAidlInterface.h>

#include <unistd.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    using namespace hwsched::cli;
    prepareStandardStreams();

    CLI::App app{
            "Serve, inspect and call binder services, and the reference "
            "vendor.zelto.hardware.hwsched.ISchedAidlInterface service.\nServices register in "
            "the directory named by HWSCHED_REGISTRY_DIR (default $XDG_RUNTIME_DIR/binder, else "
            "/tmp/hwsched-binder-<uid>).",
            "hwsched"};
    app.require_subcommand(1, 1);
    app.set_version_flag("--version",
                         std::string("hwsched " HWSCHED_VERSION " (interface ") +
                                 aidl::vendor::zelto::hardware::hwsched::ISchedAidlInterface::
                                         descriptor +
                                 " version " +
                                 std::to_string(aidl::vendor::zelto::hardware::hwsched::
                                                        ISchedAidlInterface::version) +
                                 ")");
    app.footer(kExitCodesHelp);
    std::vector<Subcommand> subcommands;
    std::string names;
    for (AddSubcommand add : subcommandTable()) {
        subcommands.push_back(add(app));
        names += (names.empty() ? "" : ", ") + subcommands.back().command->get_name();
    }
    std::vector<std::string> words = parserWords(argc, argv);
    try {
        app.parse(words);
    } catch (const CLI::CallForHelp& e) {
        return finishOutput("--help", app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return finishOutput("--help", app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        // Without the endl of app.exit(e), whose flush would take the errno
        // of a failed write before finishOutput could report it.
        std::cout << e.what() << "\n";
        return finishOutput("--version", kExitOk);
    } catch (const CLI::ParseError& e) {
        // A word that is no subcommand is left over, and CLI11 only says
        // that a subcommand is required: name the word instead.
        const std::vector<std::string> left = app.remaining();
        if (app.get_subcommands().empty() && !left.empty()) {
            std::cerr << "hwsched: unknown "
                      << (left.front().rfind('-', 0) == 0 ? "option" : "command") << " '"
                      << left.front() << "' (commands: " << names << ")";
        } else {
            std::cerr << "hwsched: " << e.what();
        }
        std::cerr << "\nRun 'hwsched --help' or 'hwsched COMMAND --help' for usage.\n";
        return kExitUsage;
    }
    for (const Subcommand& subcommand : subcommands) {
        if (subcommand.command->parsed()) {
            const int code = finishOutput(subcommand.command->get_name(), subcommand.run());
            if (threadsLeftRunning()) ::_exit(code);
            return code;
        }
    }
    return kExitUsage;
}
