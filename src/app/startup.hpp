// app: the process, at the top.
//
// It owns the order of start-up (this file): arguments and 配置.env, the store and its tasks,
// the engine, the server and its threads, and the texts the process prints on the way (banner)
// and the descriptor limit. main.cpp only hands over the built page.
#pragma once

#include <string_view>

namespace boost::asio {
class io_context;
}

namespace corvid {

// The exit status of a process whose serving ended with an error.
inline constexpr int kServingFailedStatus = 1;

// Serves `io` on one thread per core (this one included) and never returns: when a handler
// throws, or the loop runs out of work, it prints "服务异常退出: {}" on standard error and
// ends the process with kServingFailedStatus, without running destructors.
[[noreturn]] void serve_forever(boost::asio::io_context& io);

// The whole life of the process in the working directory: configuration, store, banner,
// engine, serving `page` at "/". Returns the exit status of a failed start; a successful
// start serves until the process is killed.
int run_program(int argc, char** argv, std::string_view page);

}  // namespace corvid
