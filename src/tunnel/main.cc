/*
 * Passes the command line to Main, which ends the process itself.
 */
#include "tunnel/tunnel.h"

int main(int argc, char** argv) {
  vp::tunnel::Main(argc, argv);
}
