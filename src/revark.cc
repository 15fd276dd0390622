// revark.cc: not yet written.
