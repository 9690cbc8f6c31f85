#!/usr/bin/env bash
# The generated completion scripts load in their shells without a message and
# complete the words of the command table: each case is the words typed (the
# last one being completed) and the sorted candidates each shell must offer.
#   tests/shell/completions.sh SHARE_DIR
set -uo pipefail
share=${1:?usage: completions.sh SHARE_DIR}
bash_file=$share/bash-completion/completions/quelm
zsh_dir=$share/zsh/vendor-completions
fish_file=$share/fish/vendor_completions.d/quelm.fish
failed=0
passed=0

cases=(
  "quelm gu|guard"
  "quelm tokens --by |day model month project session week"
  "quelm tokens --by day --s|--since --since-days"
  "quelm daemon |install logs status uninstall"
  "quelm daemon install |"
  "quelm daemon --ui |install logs status uninstall"
  "quelm queue a|add"
  "quelm queue status --j|--json"
  "quelm status --reset-mode a|auto"
)

check() {  # shell, words, got, want
  if [[ "$3" == "$4" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1: '$2' offers [$3], want [$4]"
  fi
}

sorted() { tr ' \t' '\n\n' | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//'; }

# Loading: nothing on either stream, and success.
out=$(bash --norc --noprofile -c 'source "$1"' _ "$bash_file" 2>&1) || out="exit $? $out"
check bash "load" "$out" ""
out=$(zsh -f -c 'fpath=("$1" $fpath); autoload -U compinit; compinit -u -D; print -r -- $_comps[quelm]' _ "$zsh_dir" 2>&1)
check zsh "load (compinit finds _quelm)" "$out" "_quelm"
out=$(fish --no-config -c 'source $argv[1]' "$fish_file" 2>&1) || out="exit $? $out"
check fish "load" "$out" ""

for c in "${cases[@]}"; do
  line=${c%%|*}
  want=${c#*|}
  read -r -a words <<<"$line"
  [[ $line == *" " ]] && words+=("")

  got=$(bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _quelm quelm "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_file" "${words[@]}" 2>&1 | sorted)
  check bash "$line" "$got" "$want"

  # zsh: the completion function run by the completion system itself, in an
  # interactive shell on a pseudo-terminal; Tab lists the candidates below the
  # echo of the typed words (the terminal's escape sequences taken out).
  got=$(zsh -f -c '
    zmodload zsh/zpty
    zpty -b z "zsh -f -i"
    zpty -w z "PS1=; PROMPT_EOL_MARK=; unsetopt zle_bracketed_paste 2>/dev/null"
    zpty -w z "fpath=($1 \$fpath); autoload -U compinit; compinit -u -D"
    zpty -w z "zstyle \":completion:*\" list-prompt \"\"; setopt auto_list no_list_ambiguous no_beep"
    zpty -w z "bindkey \"^I\" list-choices; print -r READY"
    zpty -r z out "*READY*" || exit 1
    zpty -r z out "*READY*" || exit 1
    zpty -w -n z "$2"$'"'"'\t'"'"'"print -r DONE"$'"'"'\n'"'"'
    zpty -r z out "*DONE*" || exit 1
    print -r -- "$out"' _ "$zsh_dir" "$line" 2>&1 |
    sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1b[=>]//g' | tr '\r' '\n' |
    awk -v typed="$line" 'listed && !/DONE/ {print} $0 == typed {listed = 1}' | sorted)
  check zsh "$line" "$got" "$want"

  got=$(fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$fish_file" "$line" 2>&1 |
        cut -f1 | sorted)
  check fish "$line" "$got" "$want"
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
