// hash.cc: not yet written.
