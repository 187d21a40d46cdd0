#include "tunnel/tunnel.h"

int main(int argc, char** argv) {
  return vp::tunnel::Main(argc, argv);
}
