# Bash completion of leveldb and leveldb-dump. Installed as
# share/bash-completion/completions/leveldb (and as leveldb-dump, so that bash-completion's
# loader finds it by either name); it can also be sourced by hand.
#
# leveldb: an argument that begins with "-" completes to an option name, with "=" after the
# options that take a value; the value after "=" (or as the next argument) completes to
# directories for the database of each command, to files or "-" for -data, and to the three
# formats for -format. It needs none of bash-completion's helpers.

# The options of leveldb: those that take a value (written with "=") and the switches.
_leveldb_value_options=(-create -import -export -count -get -put -delete
  -verify -repair -stats -compact -data -format -key -value -prefix -start -end -limit)
_leveldb_switches=(-reverse -keys -estimate -verbose -help -version)

# Sets COMPREPLY to the directories (dirs) or files and directories (files) beginning with
# $2, quoted and with a slash after directories as filenames are.
_leveldb_paths() {
  compopt -o filenames 2>/dev/null
  if [[ $1 == dirs ]]; then
    mapfile -t COMPREPLY < <(compgen -d -- "$2")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$2")
  fi
}

# Completes the value of option $1 (written with one dash) that begins with $2.
_leveldb_value() {
  case $1 in
    -create | -import | -export | -count | -get | -put | -delete | -verify | -repair | -stats | \
      -compact)
      _leveldb_paths dirs "$2"
      ;;
    -data)
      _leveldb_paths files "$2"
      if [[ -z $2 || $2 == - ]]; then COMPREPLY+=(-); fi
      ;;
    -format)
      mapfile -t COMPREPLY < <(compgen -W "text escaped hex" -- "$2")
      ;;
    *)
      # Keys, values, bounds and the limit are the user's own words.
      COMPREPLY=()
      ;;
  esac
}

_leveldb() {
  local cword=$COMP_CWORD
  local cur=${COMP_WORDS[cword]} prev=""
  ((cword > 0)) && prev=${COMP_WORDS[cword - 1]}
  COMPREPLY=()

  # The options end at "--", a lone "-", an empty argument or the first argument that does
  # not begin with "-" (a value given as the next argument does not count); nothing after
  # that is read, so nothing is offered.
  local i=1 word
  while ((i < cword)); do
    word=${COMP_WORDS[i]}
    if [[ ${COMP_WORDS[i + 1]} == = ]]; then
      # "-name=value" split by readline at "=" into "-name", "=" and "value".
      ((i += 3))
      continue
    fi
    [[ $word == -- || $word == - || $word != -* ]] && return 0
    local w
    for w in "${_leveldb_value_options[@]}"; do
      if [[ ${word/#--/-} == "$w" ]]; then
        ((i++))  # the value is the next argument
        break
      fi
    done
    ((i++))
  done

  # readline splits "-name=value" at "=" (it is in COMP_WORDBREAKS): the cursor is on the
  # "=" itself or on the value after it.
  if [[ $cur == = ]]; then
    _leveldb_value "${prev/#--/-}" ""
    return 0
  fi
  if [[ $prev == = ]] && ((cword >= 2)); then
    local opt=${COMP_WORDS[cword - 2]}
    _leveldb_value "${opt/#--/-}" "$cur"
    return 0
  fi
  # Where "=" is not a word break the option and its value stay one word.
  if [[ $cur == -*=* ]]; then
    local name=${cur%%=*}
    _leveldb_value "${name/#--/-}" "${cur#*=}"
    local j
    for j in "${!COMPREPLY[@]}"; do COMPREPLY[j]="$name=${COMPREPLY[j]}"; done
    return 0
  fi
  # The value of an option given as the next argument.
  local o
  for o in "${_leveldb_value_options[@]}"; do
    if [[ ${prev/#--/-} == "$o" ]]; then
      _leveldb_value "$o" "$cur"
      return 0
    fi
  done

  if [[ $cur == -* || -z $cur ]]; then
    local words=("${_leveldb_value_options[@]/%/=}" "${_leveldb_switches[@]}")
    # "--name" is read as "-name": complete it with the dashes typed.
    local dashes=-
    [[ $cur == --* ]] && dashes=--
    mapfile -t COMPREPLY < <(compgen -W "${words[*]/#-/$dashes}" -- "$cur")
    # After a name that takes a value, the value follows the "=" without a blank.
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then
      compopt -o nospace 2>/dev/null
    fi
  fi
  return 0
}

# leveldb-dump COMMAND ARG: the command, then a directory for db and a file for the others.
_leveldb_dump() {
  local cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((cword == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "db manifest journal table help" -- "$cur")
  elif ((cword == 2)); then
    case ${COMP_WORDS[1]} in
      db) _leveldb_paths dirs "$cur" ;;
      manifest | journal | table) _leveldb_paths files "$cur" ;;
    esac
  fi
  return 0
}

complete -F _leveldb leveldb
complete -F _leveldb_dump leveldb-dump
