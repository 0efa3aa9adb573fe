// vornelic-app: the desktop program.
#include "app/shell/run.h"
#include "core/util/malloc_tuning.h"

int main(int argc, char** argv) {
  vornelic::util::keep_large_buffers_mapped();
  vornelic::app::run(argc, argv);
}
