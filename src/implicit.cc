// implicit.cc: not yet written.
