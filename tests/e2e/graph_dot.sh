#!/bin/sh
# Renders a graph written by vark --graph with Graphviz's dot, which must
# accept every shape, style and label vark writes, without a warning. The
# graph has every kind of node and edge. Without dot the check is skipped
# (status 77, which ctest reports as skipped).
# Usage: graph_dot.sh PATH-TO-VARK
set -u
case $1 in
  /*) vark=$1 ;;
  *) vark=$(pwd)/$1 ;;
esac
if ! command -v dot > /dev/null 2>&1; then
  echo "dot (Graphviz) is not installed: the rendering check is skipped"
  exit 77
fi
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
cat > Varkfile <<'VARKFILE'
.PHONY: all
all: prog lib.a(m.o) old.o a"b c\d broken
prog: foo.o | bin
	cc -o $@ $^
%.c: %.y
	yacc -o $@ $<
bin: ; mkdir $@
old.o: old.c
broken: missing.h
VARKFILE
touch foo.y m.c
touch -d @1000 old.c
touch -d @2000 old.o
"$vark" -k --graph=graph.dot 2> /dev/null
if ! grep -q octagon graph.dot || ! grep -q folder graph.dot ||
   ! grep -q 'label=' graph.dot || ! grep -q 'style=dashed' graph.dot; then
  echo "the graph lacks a kind of node or edge:"
  cat graph.dot
  exit 1
fi
if ! dot -Tsvg graph.dot > graph.svg 2> dot.err || [ -s dot.err ]; then
  echo "dot could not render the graph:"
  cat dot.err graph.dot
  exit 1
fi
echo "dot rendered the graph"
