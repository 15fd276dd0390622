// function.cc: not yet written.
