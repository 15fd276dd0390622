// expand.cc: not yet written.
