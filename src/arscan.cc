// arscan.cc: not yet written.
