// graph.cc: the dependency graph of --graph. The goals are walked as under
// -n; the implicit search and the decision to rebuild leave notes here, and
// at the end the files reachable from the goals are written as one dot
// digraph: the nodes, then the edges, both in the order of a depth-first
// walk of the prerequisite lists, so that equal inputs give equal text.
#include "graph.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dep.h"
#include "filedef.h"

namespace vark {

// ---------------------------------------------------------------------------
// Module state

const char* graph_path = nullptr;  // set once at start-up: --graph's file

namespace {

// Run state: the notes of the walk, allocated on the first and kept until exit.
// A link is never released during the walk (a circular one is only unlinked),
// so its address stays a valid key.
struct implicit_link {
  const dep* d;
  const char* pattern;
};
std::vector<implicit_link>* implicit_links;
std::vector<file*>* remade_files;

// The record a file's node stands for: the live head of its double-colon
// chain, whose later records are reached through prev.
file* node_of(file* f) {
  f = resolve_renamed(f);
  return f->double_colon != nullptr ? f->double_colon : f;
}

// Appends text as a dot quoted string; inside one only '"' is special to
// dot, and '\\' to the labels made from it.
void dot_quote(std::string* out, const char* text) {
  *out += '"';
  for (; *text != '\0'; ++text) {
    if (*text == '"' || *text == '\\') *out += '\\';
    *out += *text;
  }
  *out += '"';
}

// The nodes reachable from the goals, each once, in depth-first preorder
// over every record's prerequisites. The walk keeps its own stack: a chain
// of prerequisites may be longer than the process stack is deep.
std::vector<file*> reachable_nodes(const dep* goals) {
  std::vector<file*> order;
  std::unordered_set<const file*> seen;
  struct frame {
    file* record;  // the record whose links are being followed
    dep* next;     // its next link to follow
  };
  std::vector<frame> stack;
  auto enter = [&](file* f) {
    f = node_of(f);
    if (!seen.insert(f).second) return;
    order.push_back(f);
    stack.push_back({f, f->deps});
  };
  for (const dep* g = goals; g != nullptr; g = g->next) {
    enter(g->file);
    while (!stack.empty()) {
      frame& top = stack.back();
      if (top.next == nullptr) {
        if (top.record->prev == nullptr) {
          stack.pop_back();
        } else {
          top.record = top.record->prev;
          top.next = top.record->deps;
        }
        continue;
      }
      dep* d = top.next;
      top.next = d->next;
      if (d->file != nullptr) enter(d->file);
    }
  }
  return order;
}

// The attributes that show how a node stands: its shape for its kind, a
// dashed outline for an intermediate file and a bold one for a file that
// would be rebuilt.
std::string node_attributes(const file* f, bool remade) {
  bool failed = false;
  for (const file* r = f; r != nullptr; r = r->prev)
    failed = failed || (r->update_status & 2) != 0;
  const char* shape = failed             ? "octagon"
                      : f->phony         ? "diamond"
                      : ar_name(f->name) ? "folder"
                      : remade           ? "box"
                                         : "ellipse";
  std::string attributes = "[shape=";
  attributes += shape;
  std::string style = f->intermediate ? "dashed" : "";
  if (remade && !failed) style += style.empty() ? "bold" : ",bold";
  if (!style.empty()) attributes += ", style=\"" + style + "\"";
  attributes += ']';
  return attributes;
}

std::string graph_text(const dep* goals) {
  std::unordered_set<const file*> remade;
  if (remade_files != nullptr)
    for (file* f : *remade_files) remade.insert(node_of(f));
  std::unordered_map<const dep*, const char*> patterns;
  if (implicit_links != nullptr)
    for (const implicit_link& l : *implicit_links) patterns[l.d] = l.pattern;

  const std::vector<file*> nodes = reachable_nodes(goals);
  std::string text = "digraph vark {\n";
  for (const file* f : nodes) {
    text += "  ";
    dot_quote(&text, f->name);
    text += ' ';
    text += node_attributes(f, remade.count(f) != 0);
    text += ";\n";
  }
  // One edge per prerequisite file, the first link to it deciding its look.
  for (const file* f : nodes) {
    std::unordered_set<const file*> linked;
    for (const file* r = f; r != nullptr; r = r->prev)
      for (const dep* d = r->deps; d != nullptr; d = d->next) {
        if (d->file == nullptr) continue;
        const file* to = node_of(d->file);
        if (!linked.insert(to).second) continue;
        text += "  ";
        dot_quote(&text, f->name);
        text += " -> ";
        dot_quote(&text, to->name);
        auto found = patterns.find(d);
        if (found != patterns.end()) {
          text += " [label=";
          dot_quote(&text, found->second);
          text += d->ignore_mtime ? ", style=dashed]" : "]";
        } else if (d->ignore_mtime) {
          text += " [style=dashed]";
        }
        text += ";\n";
      }
  }
  text += "}\n";
  return text;
}

}  // namespace

void graph_note_implicit(const dep* d, const char* pattern) {
  if (implicit_links == nullptr)
    implicit_links = new std::vector<implicit_link>;
  implicit_links->push_back({d, pattern});
}

void graph_note_remade(file* f) {
  if (remade_files == nullptr) remade_files = new std::vector<file*>;
  remade_files->push_back(f);
}

bool graph_write(const dep* goals) {
  const std::string text = graph_text(goals);
  if (strcmp(graph_path, "-") == 0) {
    // A failed write shows at exit, as for every other output.
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    return true;
  }
  FILE* out = fopen(graph_path, "w");
  if (out == nullptr) {
    perror_with_name("", graph_path);
    return false;
  }
  const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
  if (fclose(out) != 0 || !written) {
    perror_with_name("", graph_path);
    return false;
  }
  return true;
}

}  // namespace vark
