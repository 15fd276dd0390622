// graph.h: the dependency graph of --graph, written as Graphviz (dot) text
// once the walk of the goals is over: every file the walk reached, with how
// it stands, and every prerequisite link between them.
#ifndef VARK_GRAPH_H
#define VARK_GRAPH_H

#include "vark.h"

namespace vark {

// Where the graph goes while --graph is on ("-" for standard output), else
// null. Set by the driver after the switches are read.
extern const char* graph_path;

// Notes that the link d was made by the implicit search from the rule whose
// target pattern is pattern (a string that lives until exit).
void graph_note_implicit(const dep* d, const char* pattern);
// Notes that the walk decided f must be rebuilt.
void graph_note_remade(file* f);
// Writes the graph of the files reachable from the goals, in the order the
// walk first meets them. Returns false after reporting a write failure.
bool graph_write(const dep* goals);

}  // namespace vark

#endif  // VARK_GRAPH_H
