#!/bin/sh
# compare.sh: runs two vark binaries side by side on the same projects and
# reports every run whose standard output, standard error, exit status or
# list of files left behind differ. Times, inode numbers, addresses and
# process ids are masked, and the lines of a parallel run are sorted (its
# jobs finish in any order).
#
#   bench/compare.sh VARK_A VARK_B GENPROJECT [N] [WORKDIR]
#
# The projects: five kinds of GENPROJECT with N targets (default 1200, so
# that one source directory holds 1000 entries), a hand-written one with
# search paths, second expansion, intermediate chains, pattern-specific
# variables, static pattern, multi-target, terminal and double-colon rules,
# and a hand-written one of functions and templates expanded by eval.
# Each is run fresh, built, and built with one source touched, with every
# option set of OPTIONS below. Recipes print nothing themselves (their
# lines are echoed by vark), so that debug lines printed while a child runs
# keep their order. Both binaries run under one name, in one
# directory, with one environment, on copies of one prepared tree (prepared
# with VARK_A), so that nothing but the binary differs. The status is 0
# when no run differs.
set -u

if [ $# -lt 3 ]; then
  echo "usage: $0 VARK_A VARK_B GENPROJECT [N] [WORKDIR]" >&2
  exit 2
fi
abspath() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd)" "$(basename "$1")"); }
vark_a=$(abspath "$1")
vark_b=$(abspath "$2")
genproject=$(abspath "$3")
n=${4:-1200}
work=${5:-${TMPDIR:-/tmp}/vark-compare-$$}
rm -rf "$work"
mkdir -p "$work/bin" "$work/states" "$work/out"

# One argument set per line; "-" stands for no argument.
OPTIONS='-
-p
-d
--debug=i
-q
-r
-R
-j4
-t
-k
-n -p'

run_env() {
  env -i LANG=C LC_ALL=C SHELL=/bin/sh PATH=/usr/local/bin:/usr/bin:/bin \
    HOME="$work" TMPDIR="$work" "$@"
}

# The hand-written project, in directory $1.
write_hand() {
  mkdir -p "$1/vsrc" "$1/vinc" "$1/sub" "$1/lib"
  cat >"$1/Varkfile" <<'EOF'
VPATH = vsrc
vpath %.h vinc
CFLAGS = -O
%.o: CFLAGS += -g
sub/%.o: CFLAGS += -sub
DOCNAMES = intro guide
.SECONDEXPANSION:
.PRECIOUS: %.c
.PHONY: all fails

all: prog docs tables stamp words.tok lib/x.a

prog: main.o util.o sub/deep.o gen.o
	true link $@ from $^ with $(CFLAGS)
	touch $@

%.o: %.c defs.h
	true cc $< $(CFLAGS) stem=$*
	touch $@

%.c: %.y
	true yacc $<
	cp $< $@

%.y: %.m4
	true m4 $<
	cp $< $@

docs: $$(patsubst %,%.html,$$(DOCNAMES))
	touch $@

%.html: $$*.txt
	true html $@ from $< stem $*
	touch $@

tables: tab1.tab tab2.tab
tab1.tab tab2.tab: %.tab: $$*.src | outdir
	touch $@

%.src:: %.raw
	cp $< $@

outdir:
	mkdir -p $@

stamp:: main.c
	true first $@ $?
	touch $@
stamp:: util.c
	true second $@ $?
	touch $@

%.tok %.lst: %.lex
	true lex $* makes $@
	touch $*.tok $*.lst

lib/%.a: lib/%.o
	touch $@

lib/%.o: sub/%.c
	touch $@

fails: ok1 bad ok2
ok1 ok2: ; touch $@
bad: ; exit 1
EOF
  : >"$1/vsrc/main.c"
  : >"$1/util.c"
  : >"$1/sub/deep.c"
  : >"$1/sub/x.c"
  : >"$1/gen.m4"
  : >"$1/vinc/defs.h"
  : >"$1/intro.txt"
  : >"$1/guide.txt"
  : >"$1/tab1.raw"
  : >"$1/tab2.raw"
  : >"$1/words.lex"
}

# The hand-written project of functions and evaluated templates, in
# directory $1: calls within calls, loops, list functions on long and
# repeated lists, target-specific appends and rules made by eval.
write_funcs() {
  mkdir -p "$1/src" "$1/inc"
  cat >"$1/Varkfile" <<'EOF'
.PHONY: all show
all: show prog
NAMES := b a c a d e f g h i j k l m n o p q r s t u v w x y z
SORTED := $(sort $(NAMES))
KEEP := $(filter a c e %z q% x,$(NAMES) zz qq)
DROP := $(filter-out a c e g i k m o,$(NAMES))
PAT := $(patsubst %,src/%.c,$(wordlist 2,5,$(SORTED)))
rev = $(if $(1),$(call rev,$(wordlist 2,$(words $(1)),$(1))) $(firstword $(1)))
REV := $(strip $(call rev,$(SORTED)))
nest = [$(1)|$(2)|$(3)]
NEST := $(call nest,x,$(call nest,y,z),$(foreach v,1 2,$(call nest,$(v))))
HDRS := $(wildcard inc/*.h) $(wildcard inc/missing.h)
COMMA := ,
SUB := $(subst $(COMMA), ,a,b,c) $(join a b c,1 2) $(word 2,$(NAMES))
define unit
$(1)_SRC := $$(filter %.c,$$(addprefix src/,$(1).c))
$(1)_OBJ := $$(patsubst src/%.c,%.o,$$($(1)_SRC))
$$($(1)_OBJ): CFLAGS += -D$(1) $(2)
$$($(1)_OBJ): $$($(1)_SRC) $$(HDRS)
	true cc $$< $$(CFLAGS) into $$@
	touch $$@
OBJS += $$($(1)_OBJ)
endef
CFLAGS = -O
$(foreach u,one two three,$(eval $(call unit,$(u),-W$(u))))
$(info $(SORTED)|$(KEEP)|$(DROP)|$(PAT))
$(info $(REV)|$(NEST)|$(HDRS)|$(SUB)|$(OBJS))
$(info $(origin OBJS) $(flavor OBJS) $(value rev))
show: ; @:
prog: $(OBJS)
	true link $^
	touch $@
EOF
  : >"$1/src/one.c"
  : >"$1/src/two.c"
  : >"$1/src/three.c"
  : >"$1/inc/a.h"
  : >"$1/inc/b.h"
}

# Prepares the fresh, built and touched trees of one project.
prepare() {
  kind=$1
  src=$2
  fresh="$work/states/$kind.fresh"
  case $kind in
    hand) mkdir -p "$fresh" && write_hand "$fresh" ;;
    funcs) mkdir -p "$fresh" && write_funcs "$fresh" ;;
    *) "$genproject" "$fresh" "$n" "$kind" >/dev/null || exit 2 ;;
  esac
  cp -a "$fresh" "$work/states/$kind.built"
  (cd "$work/states/$kind.built" && run_env "$vark_a" -s >/dev/null 2>&1)
  cp -a "$work/states/$kind.built" "$work/states/$kind.touched"
  touch "$work/states/$kind.touched/$src"
}

prepare wide-explicit src/d0/f0.c
prepare wide-pattern src/d0/f0.c
prepare layered src/d0/f0.c
prepare template src/d0/f0.c
prepare long-deps src/d0/f0.c
prepare hand vsrc/main.c
prepare funcs src/one.c

mask() {
  sed -e 's/printed on .*/printed on TIME/' \
    -e 's/Finished Vark data base on .*/Finished Vark data base on TIME/' \
    -e 's/Last modified [0-9-]* [0-9:.]*/Last modified TIME/' \
    -e 's/inode [0-9-]*/inode N/g' \
    -e 's/0x[0-9a-f]*/0xADDR/g' -e 's/PID [0-9]*/PID N/g'
}

# Runs every case with the binary copied to one shared name, into out/$1.
run_side() {
  side=$1
  cp "$2" "$work/bin/vark"
  for state in "$work"/states/*; do
    label=$(basename "$state")
    extra='-'
    case $label in hand.*) extra='fails
-k fails' ;; esac
    printf '%s\n%s\n' "$OPTIONS" "$extra" | while read -r opts; do
      [ "$opts" = "-" ] && opts=
      case_dir="$work/out/$side/$label/$(printf '%s' "${opts:-plain}" | tr ' /=' '__+')"
      mkdir -p "$case_dir"
      rm -rf "$work/run"
      cp -a "$state" "$work/run"
      # shellcheck disable=SC2086
      (cd "$work/run" && run_env "$work/bin/vark" $opts \
        >"$case_dir/stdout" 2>"$case_dir/stderr"
       echo $? >"$case_dir/status")
      for f in stdout stderr; do
        mask <"$case_dir/$f" >"$case_dir/$f.masked"
        case $opts in -j*) sort -o "$case_dir/$f.masked" "$case_dir/$f.masked" ;; esac
        rm "$case_dir/$f"
      done
      (cd "$work/run" && find . | sort) >"$case_dir/files"
    done
  done
}

run_side a "$vark_a"
run_side b "$vark_b"
rm -rf "$work/run"

runs=0
differ=0
for case_dir in "$work"/out/a/*/*; do
  rel=${case_dir#"$work/out/a/"}
  runs=$((runs + 1))
  if ! diff -r "$case_dir" "$work/out/b/$rel" >/dev/null; then
    differ=$((differ + 1))
    echo "DIFFERS: $rel"
    diff -r "$case_dir" "$work/out/b/$rel" | head -20
  fi
done
echo "$runs runs, $differ differ (outputs in $work/out)"
[ "$differ" -eq 0 ]
