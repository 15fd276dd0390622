/*
 * Builds a greeting in a static buffer that each call overwrites.
 */
#include <stdio.h>
#include "greet.h"

const char *greeting(const char *name) {
  static char buf[128];
  snprintf(buf, sizeof buf, "Hello, %s, from a program built by vark.", name);
  return buf;
}
