#include <cstdio>

int main() {
  std::puts("Astreval");
  return 0;
}
