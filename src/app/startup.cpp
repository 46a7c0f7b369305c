#include "app/startup.hpp"

namespace corvid {

int run_program(int, char**) { return 0; }

}  // namespace corvid
