#include <cstdio>

int main() {
  std::puts("vornelic-app: the desktop window is not built yet; the core library and its tests are.");
  return 0;
}
