// file.cc: not yet written.
