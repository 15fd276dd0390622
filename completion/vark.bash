# bash completion for vark: switches, their arguments where the set is known
# (files, directories, debug flags), and the targets of the varkfile that the
# command line would read. Installed as bash-completion/completions/vark;
# without the bash-completion package, source it from ~/.bashrc.
# It needs bash 4.2 and nothing else.

# The switches, one line each: the kind of argument, then every spelling.
#   none    no argument
#   file    a file name       (-f FILE, -fFILE, --file=FILE, --file FILE)
#   dir     a directory name  (the same forms)
#   text    free text         (the same forms; nothing is offered)
#   debug   optional debug flags, only as --debug=FLAGS
#   optfile an optional file name, only as --switch=FILE
#   number  an optional number (-j, -j4, -j 4, --jobs=4)
# A new switch is one more line.
_vark_switch_table='
none    -b -m
none    -B --always-vark
dir     -C --directory
none    -d
debug   --debug
none    -e --environment-overrides
text    --eval
file    -f --file --varkfile
none    -h --help
none    -i --ignore-errors
dir     -I --include-dir
number  -j --jobs
none    -k --keep-going
number  -l --load-average --max-load
none    -L --check-symlink-times
none    -n --just-print --dry-run --recon
file    -o --old-file --assume-old
none    -p --print-data-base
none    -q --question
none    -r --no-builtin-rules
none    -R --no-builtin-variables
none    -s --silent --quiet
none    -S --no-keep-going --stop
none    -t --touch
none    -v --version
none    -w --print-directory
none    --no-print-directory
file    -W --what-if --new-file --assume-new
none    --warn-undefined-variables
file    --trace
optfile --compile-db
optfile --graph
none    --group-output
none    --progress
none    --why
'

# The first letters of the words of --debug=FLAGS that vark knows.
_vark_debug_flags='a b v i j m'

# The table read into lookups: the kind of each spelling, the first spelling
# of its line (so -C, --directory and --dir all lead to -C), and the long
# names for prefix matching.
declare -gA _vark_kind=() _vark_key=()
declare -ga _vark_spellings=() _vark_long=()
_vark_read_table() {
  local kind first word
  local -a line
  while read -ra line; do
    ((${#line[@]} > 1)) || continue
    kind=${line[0]} first=${line[1]}
    for word in "${line[@]:1}"; do
      _vark_kind[$word]=$kind
      _vark_key[$word]=$first
      _vark_spellings+=("$word")
      [[ $word == --* ]] && _vark_long+=("$word")
    done
  done <<<"$_vark_switch_table"
}
_vark_read_table

# The spelling a long switch names, allowing any prefix that is not
# ambiguous, as vark does; empty when there is none.
_vark_long_name() {
  local name=$1 word found=
  [[ -n ${_vark_kind[$name]-} ]] && { REPLY=$name; return; }
  for word in "${_vark_long[@]}"; do
    if [[ $word == "$name"* ]]; then
      [[ -n $found ]] && { REPLY=; return; }
      found=$word
    fi
  done
  REPLY=$found
}

# The word with a leading "~" or "~/" standing for the home directory, as
# the shell would expand it when running the command.
_vark_tilde() {
  case $1 in
    "~" | "~/"*) REPLY=$HOME${1:1} ;;
    *) REPLY=$1 ;;
  esac
}

# Splits one word of switches. Sets _vark_opt to the spelling of the switch
# that takes an argument (empty when none does), and _vark_arg to the
# argument written in the word itself, or leaves _vark_wants_next set when
# the argument is the next word.
_vark_split_switch() {
  local word=$1 i letter
  _vark_opt= _vark_arg= _vark_wants_next=
  if [[ $word == --?* ]]; then
    _vark_long_name "${word%%=*}"
    [[ -n $REPLY ]] || return
    case ${_vark_kind[$REPLY]} in
      file | dir | text) ;;
      debug | number | optfile) [[ $word == *=* ]] || return ;;
      *) return ;;
    esac
    _vark_opt=$REPLY
    if [[ $word == *=* ]]; then
      _vark_arg=${word#*=}
    else
      _vark_wants_next=1
    fi
  elif [[ $word == -?* ]]; then
    for ((i = 1; i < ${#word}; i++)); do
      letter=-${word:i:1}
      case ${_vark_kind[$letter]-} in
        file | dir | text | number)
          _vark_opt=$letter _vark_arg=${word:i+1}
          [[ -z $_vark_arg && ${_vark_kind[$letter]-} != number ]] &&
            _vark_wants_next=1
          return
          ;;
      esac
    done
  fi
}

# The directories, varkfiles and include directories that the words of a
# command line name, as options for vark in the array _vark_opts: -C and -I
# keep their order, and with no -f the default varkfile is named, since the
# stop file added later would otherwise replace it. Fails when there is no
# varkfile to read.
_vark_reading_options() {
  local -a words=("$@") cdirs=() files=() incs=()
  local i=1 value
  while ((i < ${#words[@]})); do
    [[ ${words[i]} == -- ]] && break
    _vark_split_switch "${words[i]}"
    if [[ -n $_vark_opt ]]; then
      value=$_vark_arg
      if [[ -n $_vark_wants_next ]]; then
        ((i++))
        value=${words[i]-}
      fi
      _vark_tilde "$value"
      value=$REPLY
      case ${_vark_key[$_vark_opt]-} in
        -C) cdirs+=("$value") ;;
        -f) files+=("$value") ;;
        -I) incs+=("$value") ;;
      esac
    fi
    ((i++))
  done

  _vark_opts=()
  local dir=. d name
  for d in "${cdirs[@]}"; do
    _vark_opts+=(-C "$d")
    if [[ $d == /* ]]; then dir=$d; else dir=$dir/$d; fi
  done
  for d in "${incs[@]}"; do _vark_opts+=(-I "$d"); done
  if ((${#files[@]} == 0)); then
    for name in YOZvarkfile varkfile Varkfile; do
      [[ -e $dir/$name ]] && { files=("$name"); break; }
    done
    ((${#files[@]} > 0)) || return 1
  fi
  for name in "${files[@]}"; do _vark_opts+=(-f "$name"); done
}

# The targets vark knows after reading the varkfiles, one a line, from its
# data-base listing (-p). No recipe runs: a last varkfile stops vark with an
# error once everything else is read, before it brings any varkfile or goal
# up to date. -q alone would not do, since the varkfiles are rebuilt even
# then, and "+" lines run; it stays as a second guard. -r leaves out the
# built-in rules. Names that begin with "." and have no "/" are special
# targets or suffix rules; files that are only prerequisites are marked
# "Not a target".
_vark_targets() {
  local vark=$1
  shift
  "$vark" "$@" -f <(printf '%s\n' '$(error listing done)') -qpr 2>/dev/null |
    awk '
      /^# Files$/ { files = 1; next }
      /^# files hash-table stats/ { files = 0 }
      !files { next }
      /^# Not a target:$/ { skip = 1; next }
      /^[^#\t ]/ {
        if (!skip && match($0, /::?( |$)/)) {
          name = substr($0, 1, RSTART - 1)
          if (name !~ /^\./ || name ~ /\//) print name
        }
        skip = 0
      }'
}

_vark() {
  local line=${COMP_LINE:0:COMP_POINT} cur= word
  local -a words cands=()
  read -ra words <<<"$line"
  if [[ -n $line && $line != *[[:space:]] ]]; then
    cur=${words[-1]}
    unset 'words[-1]'
  fi
  COMPREPLY=()
  local prefix= kind= value=$cur

  # What the word being completed is: the argument of a switch (separate,
  # joined to a long name by "=", or after a short letter), a switch, or a
  # target.
  _vark_split_switch "${words[-1]}"
  if ((${#words[@]} > 1)) && [[ -n $_vark_wants_next ]]; then
    kind=${_vark_kind[$_vark_opt]-}
  elif [[ $cur == -* ]]; then
    _vark_split_switch "$cur"
    if [[ -n $_vark_opt && -z $_vark_wants_next ]]; then
      kind=${_vark_kind[$_vark_opt]-} value=$_vark_arg
      prefix=${cur:0:${#cur}-${#value}}
    else
      kind=switch
    fi
  elif [[ $cur != *=* ]]; then
    kind=target
  fi

  case $kind in
    switch)
      for word in "${_vark_spellings[@]}"; do
        [[ $word == "$cur"* ]] || continue
        case ${_vark_kind[$word]-} in
          file | dir | text) [[ $word == --* ]] && word+='=' ;;
        esac
        cands+=("$word")
      done
      ;;
    file | optfile) mapfile -t cands < <(compgen -f -- "$value") ;;
    dir) mapfile -t cands < <(compgen -d -- "$value") ;;
    debug)
      local done_flags=
      [[ $value == *,* ]] && done_flags=${value%,*},
      for word in $_vark_debug_flags; do
        [[ $done_flags$word == "$value"* ]] && cands+=("$done_flags$word")
      done
      ;;
    target)
      _vark_tilde "${words[0]}"
      local vark=$REPLY
      if _vark_reading_options "${words[@]}"; then
        while IFS= read -r word; do
          [[ $word == "$cur"* ]] && cands+=("$word")
        done < <(_vark_targets "$vark" "${_vark_opts[@]}")
      fi
      ;;
  esac

  # bash replaces only the part of the word after the last of its word-break
  # characters (such as "=" in --file=x), so each candidate, written in
  # full, loses the text before that point.
  local cut=0 i
  for ((i = ${#cur} - 1; i >= 0; i--)); do
    if [[ $COMP_WORDBREAKS == *"${cur:i:1}"* ]]; then
      cut=$((i + 1))
      break
    fi
  done
  for word in "${cands[@]}"; do
    word=$prefix$word
    COMPREPLY+=("${word:cut}")
  done
  case $kind in
    file | dir | optfile)
      ((cut >= ${#prefix})) && compopt -o filenames 2>/dev/null
      ;;
    debug) compopt -o nospace 2>/dev/null ;;
    switch)
      [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] &&
        compopt -o nospace 2>/dev/null
      ;;
  esac
  return 0
}
complete -F _vark vark
