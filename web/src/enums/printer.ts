// The spooler's values the printers page interprets.
export const PRINTER_STATES = ['idle', 'processing', 'stopped', 'offline'] as const
// The spooler's way of sending an empty list of reasons.
export const EMPTY_REASON = 'none'
export const REASON_SUFFIX = { error: '-error', warning: '-warning', report: '-report' } as const
// Two separate schemes: "kestova-usb:" is not a kind of "usb:".
export const URI_SCHEME = { usb: 'usb:', kestovaUsb: 'kestova-usb:', serial: 'serial:' } as const
export const SERIAL_MARKER = '?serial='
export const TRANSPORT = { cupsUsb: 'cups-usb', kestovaUsb: 'kestova-usb', serial: 'serial' } as const
export const BAUD_RATES = [9600, 19200, 38400, 57600, 115200] as const
