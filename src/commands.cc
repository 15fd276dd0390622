// commands.cc: not yet written.
