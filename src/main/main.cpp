#include "main/entry.hpp"

int main(int argc, char** argv) { return skav::main::run(argc, argv); }
