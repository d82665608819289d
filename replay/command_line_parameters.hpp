#ifndef VELMORA_REPLAY_COMMAND_LINE_PARAMETERS_HPP
#define VELMORA_REPLAY_COMMAND_LINE_PARAMETERS_HPP

// The developer parameter object of recording and replay: the engine's
// configuration record beside the developer options, filled from an optional
// developer-option file named by the caller and from a command-line style
// argument list. Nothing is read from the working directory unasked.

#include "codegen/command_line_options.hpp"
#include "codegen/parameters.hpp"

#include <ostream>
#include <string>

class CommandLineParameters {
public:
    odometry::Parameters parameters;
    CommandLineOptions options;
    // Set when the arguments held "-h" or "-help" (any number of leading
    // dashes): the caller prints the listing (printCommandLineOptionListing)
    // and stops; a library never ends its host.
    bool helpRequested = false;

    // Gives every member its defaults, reads the developer-option file when a
    // path is given (a JSON object of developer options only: any other key
    // there is refused; a file that cannot be opened is an error), then
    // handles the argument list as parseArguments does. Errors are exceptions
    // (std::runtime_error, std::invalid_argument, the JSON library's errors).
    explicit CommandLineParameters(int argc = 0, char **argv = nullptr, bool parseParameters = true,
        const std::string &developerOptionFile = "");

    // Reads arguments 1 .. argc-1 ("-key=value"): into the parameter record when
    // parseParameters is set, always into the developer options. When the keys
    // "h" or "help" are given, sets helpRequested and refuses nothing else.
    // Otherwise, with parseParameters set, refuses every argument that no
    // reader consumed.
    void parseArguments(int argc, char **argv, bool parseParameters);
};

// Writes the developer option listing (every row of commandLineOptionTable).
void printCommandLineOptionListing(std::ostream &out);

#endif
