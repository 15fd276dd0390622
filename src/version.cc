// version.cc: not yet written.
