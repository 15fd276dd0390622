# The bash completion script, called as bash calls it on a TAB at the end of
# a line, in a scratch directory with a small varkfile.
# Usage: bash completion_test.bash SCRIPT VARK
# Exit status 0 when every case passed, 1 otherwise, 77 (skipped) when this
# bash has no programmable completion.
set -u
script=$(realpath "$1")
vark=$(realpath "$2")

if [[ $(type -t complete) != builtin || $(type -t compgen) != builtin ]] ||
  ((BASH_VERSINFO[0] < 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] < 2)))
then
  echo "this bash has no programmable completion (or is older than 4.2)"
  exit 77
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cd "$root" || exit 1
mkdir -p src sub
touch src/main.c notes.txt
# Every recipe leaves a file behind, so that a recipe run shows.
cat >Varkfile <<'EOF'
-include config.mk
all: prog ; +touch ran-all
prog: main.o ; touch ran-prog
%.o: src/%.c ; touch ran-pattern
config.mk: ; touch ran-config
.PHONY: all clean
clean: ; touch ran-clean
EOF
printf 'sub-one: ; touch ran-sub\nsub-two:\n' >sub/varkfile
printf 'other: ; touch ran-other\n' >other.vk

source "$script"

# Sets COMPREPLY as bash would for a TAB at the end of LINE (the command word
# is the vark under test), and RESULT to the candidates sorted, one line each.
complete_line() {
  COMP_LINE="$vark $1"
  COMP_POINT=${#COMP_LINE}
  read -ra COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vark vark "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" \
    2>/dev/null
  RESULT=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
}

passed=0 failed=0
report() {  # report OK LABEL [DETAIL]
  if [[ $1 == 1 ]]; then
    ((passed++))
    echo "PASS: $2"
  else
    ((failed++))
    echo "FAIL: $2"
    [[ -n ${3-} ]] && printf '%s\n' "$3" | sed 's/^/    /'
  fi
}

# Each case: the line before the TAB, and the candidates expected, separated
# by spaces ("" for none).
cases=(
  '--deb|--debug'
  '--debug=|a b i j m v'
  '--debug=b,|b,a b,b b,i b,j b,m b,v'
  '--debug=b,v|b,v'
  '--dir|--directory='
  '--no-print|--no-print-directory'
  '-C |src sub'
  '-Cs|-Csrc -Csub'
  '--directory=s|src sub'
  '-kC s|src sub'
  '-f o|other.vk'
  '--file=n|notes.txt'
  '--eval=|'
  '--comp|--compile-db'
  '--compile-db=n|notes.txt'
  '--graph=s|src sub'
  '--graph |all clean config.mk prog'
  '|all clean config.mk prog'
  'p|prog'
  '-j |all clean config.mk prog'
  '-s -C sub |sub-one sub-two'
  '--directory=sub sub-t|sub-two'
  '-f other.vk |other'
  '-f nowhere.vk |'
  'X=|'
)
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=$(tr ' ' '\n' <<<"${c#*|}" | sed '/^$/d')
  complete_line "$line"
  [[ $RESULT == "$want" ]] && ok=1 || ok=0
  report $ok "vark $line<TAB>" "expected: $(echo $want)"$'\n'"got:      $(echo $RESULT)"
done

# Listing the targets ran no recipe, not even the varkfile's own rule or a
# "+" line that -q alone would run.
ran=$(ls -d ran-* 2>/dev/null)
[[ -z $ran ]] && ok=1 || ok=0
report $ok "listing targets ran no recipe" "left behind: $(echo $ran)"

# Every switch that vark --help lists is offered after "-".
complete_line "-"
offered=" $(echo ${COMPREPLY[@]//=/}) "
missing=
for sw in $("$vark" --help | grep -oE -- '(^|[ ,])--?[A-Za-z][-A-Za-z]*' |
  sed 's/^[ ,]*//' | sort -u); do
  [[ $offered == *" $sw "* ]] || missing+=" $sw"
done
[[ -z $missing ]] && ok=1 || ok=0
report $ok "every switch of --help is offered" "missing:$missing"

echo "$passed passed, $failed failed"
((failed == 0))
