// read.cc: not yet written.
