#include <cstdio>

int main() {
  std::puts("corvane 0.1.8");
  return 0;
}
