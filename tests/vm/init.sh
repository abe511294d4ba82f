#!/bin/busybox sh
# shellcheck shell=dash
# The guest's first process, in the initramfs: loads what it takes to reach the host's root over
# virtio-9p, mounts it read-only with tmpfs where programs write, and hands over to the case
# runner named on the kernel's command line (velmor.guest=PATH).
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /newroot
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "@@ init"
while read -r m; do
    insmod "/modules/$m" || echo "@@ FAIL boot could not load $m"
done </modules.order
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /newroot; then
    echo "@@ FAIL boot the host's root did not mount over 9p"
    poweroff -f
fi
for d in tmp run; do mount -t tmpfs -o mode=1777 tmpfs "/newroot/$d"; done
mkdir -p /newroot/run/lock
# A tree of the host's under /tmp or /run (a clone there) comes on a 9p device of its own, mounted
# at its own path over the new tmpfs.
tree=$(sed -n 's/.*velmor\.tree=\([^ ]*\).*/\1/p' /proc/cmdline)
if [ -n "$tree" ]; then
    mkdir -p "/newroot$tree"
    if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hosttree \
        "/newroot$tree"; then
        echo "@@ FAIL boot the host's $tree did not mount over 9p"
        poweroff -f
    fi
fi
# Debian's /var/lock leads to /run/lock; a folder of its own gets a tmpfs of its own.
[ -L /newroot/var/lock ] || mount -t tmpfs -o mode=1777 tmpfs /newroot/var/lock
# The guest's own /proc, /sys and /dev, never the host's seen through 9p.
for d in proc sys dev; do
    if ! mount --move "/$d" "/newroot/$d"; then
        echo "@@ FAIL boot the guest's /$d could not be moved over the host's"
        poweroff -f
    fi
done
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts -o ptmxmode=0666 devpts /newroot/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /newroot/dev/shm
guest=$(sed -n 's/.*velmor\.guest=\([^ ]*\).*/\1/p' /newroot/proc/cmdline)
exec switch_root /newroot /bin/sh "$guest"
