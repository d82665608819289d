#ifndef VELMORA_REPLAY_COMMAND_LINE_PARAMETERS_HPP
#define VELMORA_REPLAY_COMMAND_LINE_PARAMETERS_HPP

// The developer parameter object of recording and replay: the engine's
// configuration record beside the developer options, filled from the optional
// override file "../data/cmd.json" (relative to the working directory) and
// from a command-line style argument list.

#include "codegen/command_line_options.hpp"
#include "codegen/parameters.hpp"

#include <ostream>

class CommandLineParameters {
public:
    odometry::Parameters parameters;
    CommandLineOptions options;

    // Gives every member its defaults, reads "../data/cmd.json" when it can be
    // opened (developer options only: any other key there is refused), then
    // handles the argument list as parseArguments does. Errors are exceptions
    // (std::runtime_error, std::invalid_argument, the JSON library's errors).
    explicit CommandLineParameters(int argc = 0, char **argv = nullptr, bool parseParameters = true);

    // Reads arguments 1 .. argc-1 ("-key=value"): into the parameter record when
    // parseParameters is set, always into the developer options. When the keys
    // "h" or "help" are given, prints the option listing to standard output and
    // ends the process with exit status 0. Otherwise, with parseParameters set,
    // refuses every argument that no reader consumed.
    void parseArguments(int argc, char **argv, bool parseParameters);
};

// Writes the developer option listing (every row of commandLineOptionTable).
void printCommandLineOptionListing(std::ostream &out);

#endif
