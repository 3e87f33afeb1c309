// The web interface's one text table. Sections follow the pages; keys are
// read as dotted paths (`nav.status`), placeholders are named in braces.
export default {
  general: {
    add: 'Add',
    sign_out: 'Sign out',
    cancel: 'Cancel',
    refresh: 'Refresh',
    confirm: 'Confirm',
    confirm_title: 'Confirm',
  },
  errors: {
    generic_error: 'Something went wrong',
    invalid_data: 'Invalid data',
    not_found: 'Not found',
    unauthorized: 'Not authorised',
    code_replayed: 'Code already used',
    locked_out: 'Locked for a minute',
    not_enrolled: 'Terminal not enrolled',
    not_implemented: 'Not available on this terminal',
    command_expired: 'Command expired',
    unknown_command_type: 'Unknown command',
  },
  brand: {
    product_name: 'Kestova PoS',
    tagline: 'Maintenance',
  },
  layout: {
    open_menu: 'Open menu',
    close_menu: 'Close menu',
  },
  color_mode: {
    switch_to_light: 'Switch to light mode',
    switch_to_dark: 'Switch to dark mode',
  },
  nav: {
    technician: 'Technician',
    totp_session: 'TOTP session',
    group_software: 'Software',
    group_terminal: 'Terminal',
    status: 'Status',
    network: 'Network',
    printers: 'Printers',
    touch: 'Touch',
    updates: 'Updates',
    services: 'Services',
    diagnostics: 'Diagnostics',
    backup: 'Backup',
    enrollment: 'Enrollment',
    about: 'About',
  },
  validation: {
    required: 'Required',
    max_length: 'At most {max} characters',
  },
}
