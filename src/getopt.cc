// getopt.cc: not yet written.
