#ifndef VELMORA_CODEGEN_COMMAND_LINE_OPTIONS_HPP
#define VELMORA_CODEGEN_COMMAND_LINE_OPTIONS_HPP

// Developer options of the tools around the engine (input and output paths,
// visualisation windows, log level, frame limits). The record, its defaults,
// its reader and the listing table are generated from
// codegen/command_line_option_definitions.

#include "codegen/command_line_options_generated.hpp"

#endif
