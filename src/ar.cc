// ar.cc: not yet written.
