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
for tool in sh mount insmod cat ls sleep readlink basename poweroff mkdir ln kill ip; do
    ln -s busybox "$root/bin/$tool"
done
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio usb-serial-simple \
    configfs udc-core libcomposite u_serial usb_f_serial u_ether usb_f_ecm dummy_hcd; do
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
while [ $n -lt 1200 ]; do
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

# Gadgets on the dummy host controller, seen by the guest's own USB stack.
for m in usb-serial-simple configfs udc-core libcomposite u_serial usb_f_serial u_ether usb_f_ecm; do
    insmod /modules/$m.ko
done
insmod /modules/dummy_hcd.ko num=2
mount -t configfs none /sys/kernel/config
g=/sys/kernel/config/usb_gadget
# Two configurations: 1 with a vendor-class serial function, 2 with an
# Ethernet function whose bulk endpoints exist only in alternate setting 1 of
# interface 1. The kernel picks configuration 2, the first not vendor-class.
mkdir $g/two
echo 0x1209 > $g/two/idVendor
echo 0x000a > $g/two/idProduct
mkdir $g/two/strings/0x409
echo TWOCFG > $g/two/strings/0x409/serialnumber
mkdir $g/two/functions/gser.a $g/two/functions/ecm.b $g/two/configs/a.1 $g/two/configs/b.2
ln -s $g/two/functions/gser.a $g/two/configs/a.1/
ln -s $g/two/functions/ecm.b $g/two/configs/b.2/
echo dummy_udc.0 > $g/two/UDC
# The gadget takes the job only while its network interface is up.
for i in /sys/class/net/*; do [ -e $i/device ] || continue; ip link set $(basename $i) up; done
# A serial function whose port nobody opens takes nothing: a job to it waits
# until the spooler cancels it. Its ids are those a host serial driver binds.
mkdir $g/one
echo 0x1cbe > $g/one/idVendor
echo 0x0103 > $g/one/idProduct
mkdir $g/one/functions/gser.a $g/one/configs/a.1
ln -s $g/one/functions/gser.a $g/one/configs/a.1/
echo dummy_udc.1 > $g/one/UDC
# The first device with this vendor id whose interface 0 exists (and, for
# "driver", has its kernel driver bound).
find_dev() {
    n=0
    while [ $n -lt 1200 ]; do
        for d in /sys/bus/usb/devices/*; do
            [ "$(cat $d/idVendor 2>/dev/null)" = $1 ] || continue
            if [ -e $d/$(basename $d):$(cat $d/bConfigurationValue).0/$2 ]; then
                basename $d
                return
            fi
        done
        n=$((n + 1))
        sleep 0.1
    done
}
two=$(find_dev 1209 bInterfaceNumber)
one=$(find_dev 1cbe driver)
echo "KESTOVA two=$two configuration=$(cat /sys/bus/usb/devices/$two/bConfigurationValue)"
echo "KESTOVA gadget-discovery-begin"
/bin/kestova-usb
echo "KESTOVA gadget-discovery-end"
DEVICE_URI=kestova-usb://1209/000a?serial=TWOCFG /bin/kestova-usb 3 user title 1 "" /job
echo "KESTOVA exit-two=$?"

echo "KESTOVA one=$one driver-before=$(basename "$(readlink /sys/bus/usb/devices/$one:1.0/driver)")"
DEVICE_URI=kestova-usb://1cbe/0103 /bin/kestova-usb 4 user title 1 "" /job &
job=$!
sleep 3
kill -TERM $job
wait $job
echo "KESTOVA exit-term=$?"
echo "KESTOVA driver-after-term=$(basename "$(readlink /sys/bus/usb/devices/$one:1.0/driver)")"
poweroff -f
INIT
chmod 755 "$root/init"
(cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) > "$work/initramfs.cpio"

rm -f "$work/serial.out"
exec timeout 540 "$qemu" -nographic -no-reboot -m 512 -accel tcg \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
    -device qemu-xhci -chardev file,id=printer,path="$work/serial.out" \
    -device usb-serial,chardev=printer \
    -monitor none -serial stdio
