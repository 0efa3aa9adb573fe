/* A shared library that is not the runtime: it exports no OrtGetApiBase. */
int vornelic_not_the_runtime(void) { return 1; }
