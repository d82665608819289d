/*
 * Fills the engine parameters and developer options from an optional JSON file and then from an
 * argument list, and prints the option listing from the table. Both sources go through a
 * ParameterParser, whose unused-key check refuses leftovers.
 */
#include "replay/command_line_parameters.hpp"

#include "codegen/parameter_parser.hpp"

#include <fstream>
#include <iomanip>
#include <stdexcept>
#include <string>

void printCommandLineOptionListing(std::ostream &out) {
    out << "Supported arguments\n";
    for (const CommandLineOptionInfo &row : commandLineOptionTable) {
        const std::string &key = row.alias.empty() ? row.name : row.alias;
        // The width holds for one output only, so it is set again for each row.
        out << "-" << std::setw(25) << std::right << key << "   " << row.help << " [" << row.defaultText
            << "]\n";
    }
    out << "\n ... or any of the values in codegen/parameter_definitions\n"
        << " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n"
        << "\n";
}

CommandLineParameters::CommandLineParameters(int argc, char **argv, bool parseParameters,
    const std::string &developerOptionFile) {
    if (!developerOptionFile.empty()) {
        std::ifstream overrides(developerOptionFile);
        if (!overrides.is_open()) {
            throw std::runtime_error("cannot open the developer-option file " + developerOptionFile);
        }
        ParameterParser parser;
        parser.parseJson(overrides);
        options.parse(parser);
        parser.checkUnused();
    }
    // Runs after the file, on the same options object.
    parseArguments(argc, argv, parseParameters);
}

void CommandLineParameters::parseArguments(int argc, char **argv, bool parseParameters) {
    ParameterParser parser;
    parser.parseArgs(argc, argv);
    if (parseParameters) parameters.parse(parser);
    options.parse(parser);
    // Tested before the unused-key check, so a help request is not refused over other unknown
    // keys.
    if (parser.has("h") || parser.has("help")) {
        helpRequested = true;
        return;
    }
    // Without parseParameters, engine keys stay unconsumed by design and must not be refused.
    if (parseParameters) parser.checkUnused();
}
