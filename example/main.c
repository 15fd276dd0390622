/*
 * Prints what greeting returns for the first argument, or for "world" without one.
 */
#include <stdio.h>
#include "greet.h"

int main(int argc, char **argv) {
  puts(greeting(argc > 1 ? argv[1] : "world"));
  return 0;
}
