// main.cc: not yet written.
#ifndef VARK_NO_MAIN
int main() { return 0; }
#endif
