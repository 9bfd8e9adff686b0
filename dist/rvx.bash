# bash completion for rvx
#
#   rvx [G|P|PL|D|BG|BP] IMAGE PART [PATH] [HOST]
#   rvx --MODE [OPTION...] [ARGUMENT...]
#
# Completes the command words (in the case typed: `p` gives p and pl), the
# long-option modes as the program's own `--help` lists them when the
# completion runs, image files (by the extensions the format detector knows;
# any file when none matches), and host paths where a command takes one:
# folders for G, files and folders for P and PL, flat files for BG and BP,
# files and folders after a mode.

_rvx_images() {
  local ext='@(vmdk|dsk|vhdx|vhd|qcow|qcow2|hdd|vdi|hdi|thd|nhd|slh|h[0-4]|fdi|d88|nfd|dcu|dcp|2hd|2dd|2d|imz|dim|rom|flp|vfd|tfd|xdf|bin|hdm|ima|hds|hdf|img|xml|VMDK|DSK|VHDX|VHD|QCOW|QCOW2|HDD|VDI|HDI|THD|NHD|SLH|H[0-4]|FDI|D88|NFD|DCU|DCP|2HD|2DD|2D|IMZ|DIM|ROM|FLP|VFD|TFD|XDF|BIN|HDM|IMA|HDS|HDF|IMG|XML)'
  local IFS=$'\n'
  local -a found
  shopt -s extglob
  found=($(compgen -f -X "!*.$ext" -- "$1") $(compgen -d -- "$1"))
  [ ${#found[@]} -eq 0 ] && found=($(compgen -f -- "$1"))
  COMPREPLY=("${found[@]}")
}

# The command words that start with $1, whatever its case, in the case it
# was typed in: all lower case when it has lower-case letters and no capital.
_rvx_commands() {
  local word typed=${1^^}
  for word in G P PL D BG BP; do
    [[ $word == "$typed"* ]] || continue
    if [[ $1 == *[a-z]* && $1 != *[A-Z]* ]]; then
      printf '%s\n' "${word,,}"
    else
      printf '%s\n' "$word"
    fi
  done
}

# The long options of the first word: --help, --version and every mode the
# program being completed lists under "Modes" in its usage text (lines of
# the form "  rvx --NAME  summary"). The program is asked each time, so
# that the list is the one of the rvx that will run.
_rvx_long_words() {
  printf '%s\n' --help --version
  _rvx_program --help |
    LC_ALL=C sed -n '/^Modes /,$ s/^  rvx \(--[A-Za-z0-9][-_A-Za-z0-9]*\)  .*/\1/p'
}

# The long options a mode's usage text names (`rvx --MODE --help`), the
# mode's own name aside.
_rvx_mode_options() {
  { printf '%s\n' --help
    _rvx_program "$1" --help | LC_ALL=C grep -o -e '--[A-Za-z0-9][-_A-Za-z0-9]*'
  } | LC_ALL=C grep -v -x -F -e "$1" | LC_ALL=C sort -u
}

# Runs the rvx being completed (the first word of the line) with the given
# arguments, its errors and input out of the way; nothing when it is not a
# program that can be run.
_rvx_program() {
  local program=${COMP_WORDS[0]}
  [[ $program == "~/"* ]] && program=$HOME/${program#\~/}
  type -P -- "$program" >/dev/null 2>&1 || return 0
  LC_ALL=C "$program" "$@" </dev/null 2>/dev/null
}

_rvx() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local first=${COMP_WORDS[1]}
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  if [ "$COMP_CWORD" -eq 1 ]; then
    local -a words
    words=($(_rvx_commands "$cur"))
    [[ $cur == "" || $cur == -* ]] && words+=($(compgen -W "$(_rvx_long_words)" -- "$cur"))
    _rvx_images "$cur"
    COMPREPLY=("${words[@]}" "${COMPREPLY[@]}")
    return
  fi
  case ${first^^} in
    G|P|PL|D|BG|BP) ;;
    --HELP|--VERSION) COMPREPLY=(); return ;;
    --*)  # a mode: its options, or files and folders
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_rvx_mode_options "$first")" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      return ;;
    *) COMPREPLY=(); return ;;  # IMAGE PART [PATH]: nothing on the host to complete
  esac
  case $COMP_CWORD in
    2) _rvx_images "$cur"; return ;;
    3) COMPREPLY=(); return ;;  # the partition number, from `rvx IMAGE`
  esac
  case ${first^^} in
    G) COMPREPLY=($(compgen -d -- "$cur")) ;;            # [PATH] DEST: a host folder
    P|PL) [ "$COMP_CWORD" -eq 4 ] && COMPREPLY=($(compgen -f -- "$cur")) || COMPREPLY=() ;;
    BG|BP) [ "$COMP_CWORD" -eq 4 ] && COMPREPLY=($(compgen -f -- "$cur")) || COMPREPLY=() ;;
    *) COMPREPLY=() ;;
  esac
}

complete -F _rvx rvx
