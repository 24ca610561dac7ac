#include "subcommands.h"

namespace hwsched::cli {

// Spells out the kExit constants by number, so changing one means changing this text too.
const char* const kExitCodesHelp =
        "Exit status: 0 success; 1 failure (a call status that is not OK, no such service, an\n"
        "answer that could not be written); 2 a bad command line (nothing was called);\n"
        "3 the instance is registered but does not answer; 4 the --timeout bound passed.";

std::vector<std::string> parserWords(int argc, char** argv) {
    // Only `call` takes array values; the words of every other subcommand
    // stay as they were given.
    bool call = false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        call = std::string(argv[i]) == "call";
        break;
    }
    std::vector<std::string> words;
    // Reversed, without the program's name, as CLI11 takes them.
    for (int i = argc - 1; i > 0; --i) {
        std::string word = argv[i];
        if (call && word.size() >= 2 && word.front() == '[' && word.back() == ']') {
            word.push_back(kWholeWordMark);
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::string wholeWord(std::string word) {
    if (word.size() >= 3 && word.back() == kWholeWordMark && word.front() == '[') word.pop_back();
    return word;
}

const std::vector<AddSubcommand>& subcommandTable() {
    static const std::vector<AddSubcommand> table = {
            addServeCommand,   addListCommand, addWaitCommand,  addCallCommand,
            addDescribeCommand, addDumpCommand, addDemoCommand,  addStatsCommand,
            addMonitorCommand, addPolicyCommand,
#ifdef HWSCHED_HAS_BRIDGE
            addBridgeCommand,
#endif
    };
    return table;
}

}  // namespace hwsched::cli
