/*
 * The subcommands of `hwsched`. Each add*Command() adds its subcommand with
 * its options to the application and returns it with what runs it once the command
 * line has been parsed, whose result is the process's exit code.
 */
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace hwsched::cli {

/* Exit codes shared by every subcommand. */
constexpr int kExitOk = 0;
/* The command was understood but failed: a call status that is not OK, an
 * absent service, a platform call that failed. */
constexpr int kExitFailure = 1;
/* The command line itself is wrong; nothing was called. */
constexpr int kExitUsage = 2;

struct Subcommand {
    CLI::App* command;
    std::function<int()> run;
};

Subcommand addServeCommand(CLI::App& app);
Subcommand addListCommand(CLI::App& app);
Subcommand addCallCommand(CLI::App& app);
Subcommand addDumpCommand(CLI::App& app);
Subcommand addDemoCommand(CLI::App& app);

}  // namespace hwsched::cli
