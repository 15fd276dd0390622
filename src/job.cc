// job.cc: not yet written.
