// remote-stub.cc: not yet written.
