# Bash completion for pm-host, pm-runner and ndi-testsrc (installed as
# share/bash-completion/completions/pm-host, the other two names linking to
# it). The commands, the options and the values an option takes are read from
# the program's own --help, so they are always those of the program being
# completed: a choice list ({a,b,c}) completes to its choices, FILE and TEXT
# to file names, numbers to nothing. SOURCE (pm-host receive and probe)
# completes to the senders `pm-host list --once --seconds 1` finds, with the
# --runner and --module already on the line.

# _pm_ndisource_options HELP: "NAME TYPE" for each option of a --help text,
# one a line; TYPE is "-" for an option that takes no value.
_pm_ndisource_options() {
  local line names type name
  while IFS= read -r line; do
    [[ $line == "  -"* ]] || continue
    read -r names type _ <<<"$line"
    [[ $type =~ ^[A-Z]+([:=]|$) ]] || type=-
    for name in ${names//,/ }; do printf '%s %s\n' "$name" "$type"; done
  done <<<"$1"
}

# _pm_ndisource_type OPTIONS NAME: the TYPE of option NAME ("" if none).
_pm_ndisource_type() {
  name=$2 awk '$1 == ENVIRON["name"] { print $2; exit }' <<<"$1"
}

_pm_ndisource() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]}
  [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
  COMPREPLY=()
  # --option=value: bash splits it at '='.
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  local help
  help=$("$program" --help 2>/dev/null) || return 0
  local commands
  commands=$(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' <<<"$help")

  # The command (the first word that names one and is no option's value),
  # and the --runner and --module given so far.
  local options command="" found=() given=0 i word type
  options=$(_pm_ndisource_options "$help")
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      type=$(_pm_ndisource_type "$options" "$word")
      if [[ -n $type && $type != - && $((i + 1)) -lt $COMP_CWORD ]]; then
        [[ ${COMP_WORDS[i + 1]} == = && $((i + 2)) -lt $COMP_CWORD ]] && ((i++))
        [[ $word == --runner || $word == --module ]] && found+=("$word" "${COMP_WORDS[i + 1]}")
        ((i++))
      fi
    elif [[ -z $command && -n $commands ]] && grep -qx -- "$word" <<<"$commands"; then
      command=$word
      help=$("$program" "$command" --help 2>/dev/null) || return 0
      options=$(_pm_ndisource_options "$help")
    elif [[ -n $command ]]; then
      ((given++))
    fi
  done

  # The value of the option before.
  if [[ $prev == -* ]]; then
    type=$(_pm_ndisource_type "$options" "$prev")
    if [[ -n $type && $type != - ]]; then
      if [[ $type =~ \{([^}]*)\} ]]; then
        COMPREPLY=($(compgen -W "${BASH_REMATCH[1]//,/ }" -- "$cur"))
      elif [[ $type == TEXT* ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      return 0
    fi
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(cut -d ' ' -f 1 <<<"$options")" -- "$cur"))
  elif [[ -n $commands && -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
  elif [[ $given == 0 ]] && grep -q '^  SOURCE ' <<<"$help"; then
    # Names hold spaces and parentheses: readline quotes them as it does
    # file names; the word so far is compared without its quoting.
    local name plain=${cur#[\"\']}
    plain=${plain//\\/}
    while IFS=$'\t' read -r name _; do
      [[ $name == "$plain"* ]] && COMPREPLY+=("$name")
    done < <("$program" -q list --once --seconds 1 "${found[@]}" 2>/dev/null)
    compopt -o filenames 2>/dev/null
  fi
  return 0
}
complete -F _pm_ndisource pm-host pm-runner ndi-testsrc
