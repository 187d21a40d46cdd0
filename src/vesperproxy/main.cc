#include <cstdio>

int main() { std::puts("vesperproxy-0.0.14"); return 0; }
