// The anchor of the start-up benchmark: a trivial C++ program that writes
// one byte to descriptor 3 and ends, started on the same path as the node.
#include <unistd.h>

#include <iostream>

int main() {
  std::ios::sync_with_stdio(true);
  return write(3, "x", 1) == 1 ? 0 : 1;
}
