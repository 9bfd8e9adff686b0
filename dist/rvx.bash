# bash completion for rvx
#
#   rvx [G|P|PL|D|BG|BP] IMAGE PART [PATH] [HOST]
#
# Completes the command words and image files (by the extensions the
# format detector knows; any file when none matches), and host paths where
# a command takes one: folders for G, files and folders for P and PL, flat
# files for BG and BP.

_rvx_images() {
  local ext='@(vmdk|dsk|vhdx|vhd|qcow|qcow2|hdd|vdi|hdi|thd|nhd|slh|h[0-4]|fdi|d88|nfd|dcu|dcp|2hd|2dd|2d|imz|dim|rom|flp|vfd|tfd|xdf|bin|hdm|ima|hds|hdf|img|xml|VMDK|DSK|VHDX|VHD|QCOW|QCOW2|HDD|VDI|HDI|THD|NHD|SLH|H[0-4]|FDI|D88|NFD|DCU|DCP|2HD|2DD|2D|IMZ|DIM|ROM|FLP|VFD|TFD|XDF|BIN|HDM|IMA|HDS|HDF|IMG|XML)'
  local IFS=$'\n'
  local -a found
  shopt -s extglob
  found=($(compgen -f -X "!*.$ext" -- "$1") $(compgen -d -- "$1"))
  [ ${#found[@]} -eq 0 ] && found=($(compgen -f -- "$1"))
  COMPREPLY=("${found[@]}")
}

_rvx() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local first=${COMP_WORDS[1]}
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  if [ "$COMP_CWORD" -eq 1 ]; then
    local -a words
    words=($(compgen -W $'G\nP\nPL\nD\nBG\nBP\n--help\n--version' -- "$cur"))
    _rvx_images "$cur"
    COMPREPLY=("${words[@]}" "${COMPREPLY[@]}")
    return
  fi
  case ${first^^} in
    G|P|PL|D|BG|BP) ;;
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
