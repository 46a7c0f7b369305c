/*
 * Makes the result of run_program the exit status of the process.
 */
#include "app/startup.hpp"
#include "web/page_document.hpp"

int main(int argc, char** argv) {
  return corvid::run_program(argc, argv, corvid::page_document());
}
