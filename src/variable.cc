// variable.cc: not yet written.
