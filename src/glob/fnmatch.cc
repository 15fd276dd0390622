// glob/fnmatch.cc: not yet written.
