#!/bin/bash
# Boots Debian's kernel under qemu (software emulation) with a small busybox
# initramfs and qemu's USB serial device (FTDI, vendor class, bulk-OUT 0x02),
# whose serial output goes to a file on the host; inside the guest the backend
# lists the device, prints a job through the real usbfs, and the script
# reports whether the kernel driver is bound again afterwards.
#   qemu-usbfs.sh BACKEND WORKDIR
# Exit 77 when this machine lacks qemu, a kernel or busybox. Otherwise the
# guest's console is on stdout, and WORKDIR/serial.out holds what the device
# received; WORKDIR/job is what was sent (by the first of two jobs).
set -euo pipefail
backend=$1
work=$2

qemu=$(command -v qemu-system-x86_64 || true)
busybox=$(command -v busybox || true)
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n1 || true)
if [ -z "$qemu" ] || [ -z "$busybox" ] || [ -z "$kernel" ]; then
    echo "needs qemu-system-x86_64, busybox-static and linux-image-amd64" >&2
    exit 77
fi
if ldd "$busybox" >/dev/null 2>&1; then
    echo "busybox is not the static build" >&2
    exit 77
fi
version=${kernel#/boot/vmlinuz-}
mods=/lib/modules/$version

root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,lib,tmp,modules}
cp "$busybox" "$root/bin/busybox"
for tool in sh mount insmod cat ls sleep readlink basename poweroff; do
    ln -s busybox "$root/bin/$tool"
done
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    f=$(find "$mods" -name "$m.ko*" | head -n1)
    [ -n "$f" ] || { echo "module $m not found in $mods" >&2; exit 77; }
    case "$f" in
        *.xz) xz -dc "$f" > "$root/modules/$m.ko" ;;
        *.zst) zstd -qdc "$f" > "$root/modules/$m.ko" ;;
        *) cp "$f" "$root/modules/$m.ko" ;;
    esac
done
# The backend with its shared libraries, at the same paths.
cp "$backend" "$root/bin/kestova-usb"
for lib in $(ldd "$backend" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done
head -c 50000 /dev/urandom > "$work/job"
cp "$work/job" "$root/job"

cat > "$root/init" <<'INIT'
#!/bin/sh
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do insmod /modules/$m.ko; done
dev=
n=0
while [ $n -lt 300 ]; do
    for d in /sys/bus/usb/devices/*; do
        if [ "$(cat $d/idVendor 2>/dev/null)" = 0403 ]; then dev=$(basename $d); fi
    done
    [ -n "$dev" ] && [ -e /sys/bus/usb/devices/$dev:1.0/driver ] && break
    n=$((n + 1))
    sleep 0.1
done
driver() { basename "$(readlink /sys/bus/usb/devices/$dev:1.0/driver)"; }
echo "KESTOVA device=$dev driver-before=$(driver)"
echo "KESTOVA discovery-begin"
/bin/kestova-usb
echo "KESTOVA discovery-end"
DEVICE_URI=kestova-usb://0403/6001 /bin/kestova-usb 1 user title 1 "" /job
echo "KESTOVA exit=$?"
# An IN endpoint is no place for a job: refused before the device is opened.
DEVICE_URI='kestova-usb://0403/6001?ep=0x81' /bin/kestova-usb 2 user title 1 "" /job
echo "KESTOVA exit-in=$?"
echo "KESTOVA driver-after=$(driver)"
poweroff -f
INIT
chmod 755 "$root/init"
(cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) > "$work/initramfs.cpio"

rm -f "$work/serial.out"
exec timeout 120 "$qemu" -nographic -no-reboot -m 512 -accel tcg \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
    -device qemu-xhci -chardev file,id=printer,path="$work/serial.out" \
    -device usb-serial,chardev=printer \
    -monitor none -serial stdio
