// vpath.cc: not yet written.
