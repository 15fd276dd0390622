// getopt1.cc: not yet written.
