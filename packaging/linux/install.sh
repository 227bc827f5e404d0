#!/bin/sh
# Sets up the start of the updater in this folder when the kiosk's user logs in to the
# desktop: an XDG autostart entry (the default), or with --systemd a systemd user unit.
# Run it as the kiosk's user, once after unpacking and again after moving the folder.
#   install.sh [--autostart | --systemd | --remove]
set -eu
app_dir=$(cd "$(dirname "$0")" && pwd)
config=${XDG_CONFIG_HOME:-$HOME/.config}
entry=$config/autostart/tavro-guard-updater.desktop
unit=$config/systemd/user/tavro-guard-updater.service

fill() {  # template, target
  case $app_dir in
    *'|'* | *'\'* | *'&'* | *'"'* | *'%'*)
      echo "install.sh: the folder's path holds one of | \\ & \" %; move the folder" >&2
      exit 1 ;;
  esac
  mkdir -p "$(dirname "$2")"
  sed "s|@APP_DIR@|$app_dir|g" "$1" >"$2.new"
  mv "$2.new" "$2"
}

case ${1:---autostart} in
  --autostart)
    fill "$app_dir/tavro-guard-updater.desktop" "$entry"
    echo "install.sh: $entry starts $app_dir/updater at each login"
    ;;
  --systemd)
    fill "$app_dir/tavro-guard-updater.service" "$unit"
    if command -v systemctl >/dev/null 2>&1 && systemctl --user daemon-reload 2>/dev/null; then
      systemctl --user enable tavro-guard-updater.service
    else
      echo "install.sh: no systemd user instance here; enable $unit in the kiosk's session"
    fi
    echo "install.sh: $unit starts $app_dir/updater with each graphical session"
    ;;
  --remove)
    if [ -f "$unit" ] && command -v systemctl >/dev/null 2>&1; then
      systemctl --user disable tavro-guard-updater.service 2>/dev/null || true
    fi
    rm -f "$entry" "$unit"
    ;;
  *)
    echo "usage: $0 [--autostart | --systemd | --remove]" >&2
    exit 2
    ;;
esac
