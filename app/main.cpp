// vornelic-app: the desktop program.
#include "app/shell/run.h"

int main(int argc, char** argv) { vornelic::app::run(argc, argv); }
