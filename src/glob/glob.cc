// glob/glob.cc: not yet written.
