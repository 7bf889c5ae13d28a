/*
 * Passes the process's arguments and standard streams to sim::simctl::Main and exits with its
 * result.
 */
#include <iostream>

#include "sim/tools/simctl/verb.h"

int main(int argc, char** argv) {
  return sim::simctl::Main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
