// Runs first, before the router exists: a portal ticket in the address's
// fragment (#ticket=...) is taken out of the address bar at once, so neither
// the router nor a later "redirect" query ever carries it.
function takeTicket(): string {
  let ticket = ''
  try {
    const fragment = window.location.hash.replace(/^#/, '')
    ticket = new URLSearchParams(fragment).get('ticket') ?? ''
  } catch {
    return ''
  }
  if (ticket) {
    const { pathname, search } = window.location
    window.history.replaceState(window.history.state, '', pathname + search)
  }
  return ticket
}

export const pendingTicket: string = takeTicket()
