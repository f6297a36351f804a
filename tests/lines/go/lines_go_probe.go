// lines_go_probe PATH: a Go program's view of a port's modem lines, made
// as raw system calls (golang.org/x/sys/unix, no libc): it opens the port
// with github.com/albenik/go-serial, clears DTR and sets RTS, reads the
// modem status bits through the library and writes one byte, printing
// "step ok|fail value".
//
// The library's own SetDTR/SetRTS pass TIOCMSET its value where the kernel
// wants a pointer (IoctlSetInt of this x/sys), which fails with EFAULT on a
// real serial port too; the lines are set the kernel's way here.
package main

import (
	"fmt"
	"os"

	serial "github.com/albenik/go-serial"
	"golang.org/x/sys/unix"
)

func main() {
	if len(os.Args) < 2 {
		os.Exit(2)
	}
	fail := false
	report := func(step string, err error, value string) {
		if err != nil {
			fail = true
			fmt.Printf("%s fail %s %v\n", step, value, err)
			return
		}
		fmt.Printf("%s ok %s\n", step, value)
	}
	port, err := serial.Open(os.Args[1], serial.WithBaudrate(9600))
	report("open", err, "")
	if err != nil {
		os.Exit(1)
	}
	fd, err := unix.Open(os.Args[1], unix.O_RDWR|unix.O_NOCTTY, 0)
	report("open2", err, "")
	report("dtr-off", unix.IoctlSetPointerInt(fd, unix.TIOCMBIC, unix.TIOCM_DTR), "")
	report("rts-on", unix.IoctlSetPointerInt(fd, unix.TIOCMBIS, unix.TIOCM_RTS), "")
	raw, err := unix.IoctlGetInt(fd, unix.TIOCMGET)
	report("modem", err, fmt.Sprintf("%#x", raw))
	bits, err := port.GetModemStatusBits()
	value := ""
	if bits != nil {
		value = fmt.Sprintf("cts=%v dsr=%v dcd=%v ri=%v", bits.CTS, bits.DSR, bits.DCD, bits.RI)
	}
	report("status", err, value)
	_, err = port.Write([]byte("G"))
	report("write", err, "")
	unix.Close(fd)
	port.Close()
	if fail {
		os.Exit(1)
	}
}
