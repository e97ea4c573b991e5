/*
 * Hands the process arguments to Main and returns its exit status.
 */
#include "agent/main/entry.h"

int main(int argc, char** argv) { return nuvra::main::Main(argc, argv); }
