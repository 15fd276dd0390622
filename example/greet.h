/*
 * Declares the greeting call, with a guard against double inclusion.
 */
#ifndef GREET_H
#define GREET_H
const char *greeting(const char *name);
#endif
