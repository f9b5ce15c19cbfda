#!/bin/sh
# The board's side of the test, started at every boot by the image's
# board-agent unit from the 9p share (/mnt/board). It runs each command file
# the host puts in cmd/ once, in name order, and leaves its output and exit
# status in out/; a command cut short by a reboot or a power cut is marked 255
# at the next boot instead of running again. up/<boot id> tells the host the
# board is up.
d=/mnt/board
mkdir -p "$d/cmd" "$d/out" "$d/up"
cat /proc/sys/kernel/random/boot_id > "$d/up/$(cat /proc/sys/kernel/random/boot_id)"
while :; do
  for f in "$d"/cmd/*.sh; do
    [ -e "$f" ] || continue
    n=${f##*/}
    n=${n%.sh}
    [ -e "$d/out/$n.rc" ] && continue
    if [ -e "$d/out/$n.started" ]; then
      echo 255 > "$d/out/$n.rc"
      continue
    fi
    : > "$d/out/$n.started"
    sh "$f" > "$d/out/$n.out" 2>&1 < /dev/null
    echo $? > "$d/out/$n.rc.tmp"
    mv "$d/out/$n.rc.tmp" "$d/out/$n.rc"
  done
  sleep 0.2
done
