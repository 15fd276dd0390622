# The manual page renders without a single warning, and names every switch
# that vark --help lists.
# Usage: bash manpage_test.bash PAGE VARK
# Exit status 0 when both hold, 1 otherwise, 77 (skipped) when neither groff
# nor man is installed.
set -u
page=$1 vark=$2

# The rendered text is wide enough that no switch name is broken at a line
# end.
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
  text=$(groff -man -Tascii -P-cbou -rLL=300n "$page" 2>/dev/null)
elif command -v man >/dev/null; then
  warnings=$(man -l --warnings -P cat "$page" 2>&1 >/dev/null)
  text=$(MANWIDTH=300 man -l -P cat "$page" 2>/dev/null | sed 's/.\x08//g')
else
  echo "neither groff nor man is installed"
  exit 77
fi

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

[[ -z $warnings ]] && ok=1 || ok=0
report $ok "the page renders without warnings" "$warnings"

[[ $text == *NAME*SYNOPSIS*DESCRIPTION*OPTIONS*ENVIRONMENT*FILES*"EXIT STATUS"*EXAMPLES*"SEE ALSO"* ]] &&
  ok=1 || ok=0
report $ok "the page has its sections in order"

missing=
for sw in $("$vark" --help | grep -oE -- '(^|[ ,])--?[A-Za-z][-A-Za-z]*' |
  sed 's/^[ ,]*//' | sort -u); do
  grep -qE -- "(^|[^-A-Za-z])$sw([^-A-Za-z]|\$)" <<<"$text" || missing+=" $sw"
done
[[ -z $missing ]] && ok=1 || ok=0
report $ok "every switch of --help is described" "missing:$missing"

echo "$passed passed, $failed failed"
((failed == 0))
