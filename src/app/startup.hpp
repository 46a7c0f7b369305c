#pragma once

namespace corvid {

// The whole life of the process: configuration, store, banner, engine, serving.
// Returns the exit status.
int run_program(int argc, char** argv);

}  // namespace corvid
