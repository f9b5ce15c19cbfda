#!/usr/bin/env bash
# The emulated board's disk: Debian 12 armhf (systemd, udev, iproute2,
# wireguard-tools, openresolv, the console's libraries and Debian's armmp
# kernel), made by mmdebstrap from Debian's mirror, and kept in a cache folder
# outside the repository:
#   tests/board/build-image.sh <cache dir>      prints the image folder
# The image folder (rootfs.img, vmlinuz, initrd.img) is named after a key made
# of this script and the mirror's versions of the packages in it; a present
# image is reused, a missing one built. Downloaded packages stay in
# <cache dir>/debs for the next build. The armhf maintainer scripts run through
# qemu-arm registered in a private binfmt_misc of a user namespace, so the
# host's registrations are never touched.
set -euo pipefail
cache=$1
here=$(cd "$(dirname "$0")" && pwd)
mirror=${TARNVEL_BOARD_MIRROR:-$(sed -n 's/^URIs: *//p;s/^deb \(http[^ ]*debian\) bookworm .*/\1/p' \
  /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null | grep -v security | head -n1 || true)}
mirror=${mirror:-http://deb.debian.org/debian}

# What the board has besides Debian's essential packages: the console's
# run-time libraries (as dpkg-shlibdeps names them for the armhf build; Boost,
# libsodium and fmt are linked in) and the tools it runs.
pkgs=(systemd systemd-sysv udev dbus kmod iproute2 wireguard-tools nftables iptables openresolv procps
      iputils-ping linux-image-armmp initramfs-tools
      libmnl0 libqrencode4 libpng16-16 zlib1g libcrypt1 libssl3)

# One apt-cache call: the armhf candidates, then the architecture "all" ones
# (which answer only without the suffix).
candidates() { apt-cache policy "$@" 2>/dev/null | awk '/^[^ ]/{sub(":$", "", $1); sub(":armhf$", "", $1); p=$1} /Candidate:/{print p, $2}'; }
versions=$(candidates "${pkgs[@]/%/:armhf}" | grep -v '(none)' || true)
missing=$(printf '%s\n' "${pkgs[@]}" | grep -vxF -f <(cut -d' ' -f1 <<<"$versions") || true)
[ -z "$missing" ] || versions=$(printf '%s\n%s\n' "$versions" "$(candidates $missing)" | sort)
if [ "$(grep -cv '(none)' <<<"$versions")" -ne "${#pkgs[@]}" ]; then
  echo "board image: the mirror's armhf package versions are unknown (apt-get update with armhf?)" >&2
  exit 1
fi
key=$( { cat "$here/build-image.sh"; echo "$versions"; echo "$mirror"; } | sha256sum | cut -c1-16)
out=$cache/image-$key
if [ -f "$out/done" ]; then echo "$out"; exit 0; fi

start=$(date +%s)
mkdir -p "$cache/debs"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

# The configuration of the board, applied after the packages are in.
cat > "$work/customize.sh" <<'CUSTOMIZE'
#!/bin/sh
set -e
r=$1
echo board > "$r/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 board\n' > "$r/etc/hosts"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' > "$r/etc/fstab"
# The resolver the board boots with; the console's DNS switch changes it.
rm -f "$r/etc/resolv.conf"
printf '# board resolver\nnameserver 10.0.2.3\n' > "$r/etc/resolv.conf"
# No root password: the serial console logs in without one (for debugging).
sed -i 's/^root:[^:]*:/root::/' "$r/etc/shadow"
# DHCP on the user-network card.
mkdir -p "$r/etc/systemd/network"
printf '[Match]\nName=eth0\n\n[Network]\nDHCP=ipv4\n' > "$r/etc/systemd/network/20-eth0.network"
systemctl --root="$r" enable systemd-networkd.service
# The journal in memory; nothing scheduled that could wake up during a test.
mkdir -p "$r/etc/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\n' > "$r/etc/systemd/journald.conf.d/volatile.conf"
for t in e2scrub_all.timer fstrim.timer systemd-tmpfiles-clean.timer dpkg-db-backup.timer \
         apt-daily.timer apt-daily-upgrade.timer man-db.timer systemd-timesyncd.service \
         e2scrub_reap.service getty@tty1.service; do
  systemctl --root="$r" mask "$t" >/dev/null 2>&1 || true
done
# The agent: mounts the test's 9p share and runs the script found there, so
# the test's logic stays out of the image.
cat > "$r/etc/systemd/system/board-agent.service" <<'UNIT'
[Unit]
Description=Test agent from the 9p share
After=local-fs.target
[Service]
Type=simple
ExecStartPre=/bin/mkdir -p /mnt/board
# The 9p transport's module is loaded on the mount's demand, and its probe of
# the share's device can come after that first mount has failed: loaded first,
# then the mount tried again for a few seconds ($$ is systemd's escape of $).
ExecStartPre=-/sbin/modprobe 9pnet_virtio
ExecStartPre=/bin/sh -c 'for i in $$(seq 50); do mount -t 9p -o trans=virtio,version=9p2000.L,cache=none board /mnt/board && exit 0; sleep 0.2; done; exit 1'
ExecStart=/bin/sh /mnt/board/agent.sh
Restart=no
[Install]
WantedBy=multi-user.target
UNIT
systemctl --root="$r" enable board-agent.service
CUSTOMIZE
chmod +x "$work/customize.sh"

# The initramfs holds only what the board needs to mount its root (virtio-mmio
# disk, ext4): the default (most modules) costs minutes of qemu-user at build.
cat > "$work/initramfs.sh" <<'INITRAMFS'
#!/bin/sh
set -e
mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"
echo MODULES=list > "$1/etc/initramfs-tools/conf.d/board"
printf 'virtio_mmio\nvirtio_blk\ncrc32c_generic\next4\n' > "$1/usr/share/initramfs-tools/modules.d/board"
INITRAMFS
chmod +x "$work/initramfs.sh"

# initramfs-tools' trigger makes the initramfs again after the kernel's own
# hook has made it, and each time costs a minute or more of qemu-user: the
# hook is left out, and the customize step makes it when the trigger has not.
nohook=--dpkgopt=path-exclude=/etc/kernel/postinst.d/initramfs-tools

# qemu-arm in a private binfmt_misc: a user namespace mapping uids 0-65535 to
# themselves (so ownership in the image is real) with its own mount and pid
# namespaces. sysfs cannot be mounted there (the network namespace is the
# host's), and no maintainer script of these packages needs it.
fifo=$work/go
mkfifo "$fifo"
unshare --user --mount --pid --fork --mount-proc --kill-child sh -c '
  read go < "$1" || exit 9
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 9
  printf ":qemu-arm:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:/usr/bin/qemu-arm-static:F\n" \
    > /proc/sys/fs/binfmt_misc/register || exit 9
  shift
  exec "$@"' sh "$fifo" \
  mmdebstrap --mode=root --variant=essential --architectures=armhf --quiet \
    --include="$(IFS=,; echo "${pkgs[*]}")" \
    --aptopt='Acquire::Retries "3"' "$nohook" \
    --skip=essential/unlink --skip=chroot/mount/sys \
    --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\"" \
    --setup-hook="$work/initramfs.sh \"\$1\"" \
    --setup-hook="sync-in $cache/debs /var/cache/apt/archives/" \
    --customize-hook="sync-out /var/cache/apt/archives $cache/debs" \
    --customize-hook="$work/customize.sh \"\$1\"" \
    --customize-hook='ls "$1"/boot/initrd.img-* >/dev/null 2>&1 || chroot "$1" update-initramfs -c -k all' \
    bookworm "$root" "$mirror" &
pid=$!
# The map is written from outside once unshare has made the namespace.
for _ in $(seq 100); do
  [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" != "$(readlink /proc/self/ns/user)" ] && break
  sleep 0.05
done
echo "0 0 65536" > "/proc/$pid/uid_map"
echo "0 0 65536" > "/proc/$pid/gid_map"
echo go > "$fifo"
wait "$pid"

mkdir -p "$work/image"
cp "$root"/boot/vmlinuz-* "$work/image/vmlinuz"
cp "$root"/boot/initrd.img-* "$work/image/initrd.img"
# Standard output carries only the image folder: mke2fs says "Creating
# regular file" there even when quiet.
mke2fs -q -t ext4 -L board -d "$root" "$work/image/rootfs.img" 1536M >&2
echo "$versions" > "$work/image/versions"
touch "$work/image/done"
# One image at a time: older keys are removed.
rm -rf "$cache"/image-*
mv "$work/image" "$out"
echo "board image: built in $(( $(date +%s) - start )) s" >&2
echo "$out"
