// misc.cc: not yet written.
