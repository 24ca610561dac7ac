/*
 * The subcommands of `hwsched`. Each add*Command() adds its subcommand with
 * its options to the application and returns it with what runs it once the
 * command line has been parsed, whose result is the process's exit code.
 *
 * A new subcommand is one add*Command() and one line in the table of
 * subcommand_table.cpp; main() needs no change.
 */
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace hwsched::cli {

/* Exit codes shared by every subcommand (the README and --help list them). */
constexpr int kExitOk = 0;
/* The command was understood but failed: a call status that is not OK, an
 * absent service, a platform call that failed, an answer that could not be
 * written. */
constexpr int kExitFailure = 1;
/* The command line itself is wrong; nothing was called. */
constexpr int kExitUsage = 2;
/* The instance is registered, but its process does not answer (stopped,
 * wedged, or refusing connections). */
constexpr int kExitNotAnswering = 3;
/* The --timeout bound passed before the command was done. */
constexpr int kExitTimedOut = 4;

/* The exit codes in words, for the footers of --help. */
extern const char* const kExitCodesHelp;

struct Subcommand {
    CLI::App* command;
    std::function<int()> run;
};

using AddSubcommand = Subcommand (*)(CLI::App& app);

/* CLI11 takes a word in brackets for a list and splits it at its commas,
 * and array values of `call` are written so ("[1, 2]"). main() hands the
 * parser a `call` command line with kWholeWordMark after each such word
 * (parserWords), and `call` takes the mark off (wholeWord). */
constexpr char kWholeWordMark = '\x1e';
std::vector<std::string> parserWords(int argc, char** argv);
std::string wholeWord(std::string word);

/* Every subcommand, in the order --help lists them. */
const std::vector<AddSubcommand>& subcommandTable();

Subcommand addServeCommand(CLI::App& app);
Subcommand addListCommand(CLI::App& app);
Subcommand addCallCommand(CLI::App& app);
Subcommand addDescribeCommand(CLI::App& app);
Subcommand addDumpCommand(CLI::App& app);
Subcommand addDemoCommand(CLI::App& app);
Subcommand addStatsCommand(CLI::App& app);
Subcommand addMonitorCommand(CLI::App& app);
Subcommand addWaitCommand(CLI::App& app);
Subcommand addPolicyCommand(CLI::App& app);
/* Built where gRPC is (HWSCHED_HAS_BRIDGE). */
Subcommand addBridgeCommand(CLI::App& app);

}  // namespace hwsched::cli
