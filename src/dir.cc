// dir.cc: not yet written.
