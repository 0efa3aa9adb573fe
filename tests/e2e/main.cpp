// The main of every end-to-end test program.
#include "tests/e2e/program.h"

int main(int argc, char** argv) { return vornelic::testing::run_end_to_end(argc, argv); }
