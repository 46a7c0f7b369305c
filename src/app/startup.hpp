#pragma once

#include <string_view>

namespace corvid {

// The whole life of the process in the working directory: configuration, store, banner,
// engine, serving `page` at "/". Returns the exit status of a failed start; a successful
// start serves until the process is killed.
int run_program(int argc, char** argv, std::string_view page);

}  // namespace corvid
