#!/bin/sh
# Runs a command in a mount namespace of its own whose root is a fresh tmpfs that shows the real
# root's folders, so that nothing the command creates at the root reaches the machine.
#   private_root.sh MODE COMMAND [ARG...]
# MODE: "plain"; "empty-sys" (an empty /sys); "flatpak-info" (an empty /.flatpak-info).
# Needs root (or the right to make mount namespaces) and a /mnt to stand the new root on.
set -e
PATH=$PATH:/usr/sbin:/sbin
mode=$1
shift
exec unshare -m sh -c '
  set -e
  mode=$1
  shift
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 talvo-root /mnt
  for entry in /* /.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry#/}
    target=/mnt/$name
    if [ "$name" = mnt ]; then
      mkdir "$target"
    elif [ "$name" = sys ] && [ "$mode" = empty-sys ]; then
      mkdir "$target"
      mount -t tmpfs -o mode=0755 talvo-sys "$target"
    elif [ -L "$entry" ]; then
      cp -P "$entry" "$target"
    elif [ -d "$entry" ]; then
      mkdir "$target"
      mount --rbind "$entry" "$target"
    else
      : >"$target"
      mount --bind "$entry" "$target"
    fi
  done
  if [ "$mode" = flatpak-info ]; then : >/mnt/.flatpak-info; fi
  cd /mnt
  mkdir .old-root
  pivot_root . .old-root
  umount -l /.old-root
  rmdir /.old-root
  exec "$@"
' private-root "$mode" "$@"
