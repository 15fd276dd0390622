// rule.cc: not yet written.
