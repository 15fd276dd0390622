// strcache.cc: not yet written.
