// default.cc: not yet written.
