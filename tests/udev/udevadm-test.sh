#!/bin/sh
# Runs inside a private mount namespace: tmpfs over every path udevadm reads
# rules from or writes to, a fake input device in a tmpfs /sys, and the rule
# under test as the only rule. Then udevadm applies it to the fake device.
#   $1: a directory with "rule", "name" and optionally "idVendor"/"idProduct"
set -eu
case=$1
mount --make-rprivate /
for d in /sys /dev /run /etc/udev /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do
    [ -d "$d" ] && mount -t tmpfs kestova-udev-test "$d"
done
mkdir -p /etc/udev/rules.d /sys/class/input
cp "$case/rule" /etc/udev/rules.d/99-kestova-calibration.rules

if [ -f "$case/idVendor" ]; then
    usb=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1
    mkdir -p "$usb"
    printf 'DEVTYPE=usb_device\n' >"$usb/uevent"
    cp "$case/idVendor" "$case/idProduct" "$usb/"
    input=$usb/1-1:1.0/input/input7
    mkdir -p "$usb/1-1:1.0"
    printf 'DEVTYPE=usb_interface\n' >"$usb/1-1:1.0/uevent"
else
    input=/sys/devices/virtual/input/input7
fi
mkdir -p "$input/event7"
printf 'PRODUCT=3/0/0/0\n' >"$input/uevent"
cp "$case/name" "$input/name"
ln -s /sys/class/input "$input/subsystem"
printf 'MAJOR=13\nMINOR=71\nDEVNAME=input/event7\n' >"$input/event7/uevent"
printf '13:71\n' >"$input/event7/dev"
ln -s /sys/class/input "$input/event7/subsystem"
ln -s "$input/event7" /sys/class/input/event7

# udev refuses a /sys that is not sysfs unless told this is a test.
SYSTEMD_DEVICE_VERIFY_SYSFS=0 exec udevadm test --action=add /sys/class/input/event7
