#include "vesperproxy/entry.h"

int main(int argc, char** argv) {
  return vp::vesperproxy::Main(argc, argv);
}
