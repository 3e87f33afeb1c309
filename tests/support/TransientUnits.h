// Stand-ins for the service manager's transient one-shot units, as fake
// tools' scripts (FakeBin): systemd-run queues the unit's command under
// /bin/sh on a session of its own and returns once it is queued;
// "systemctl is-active" reports it "activating" until it ends; journalctl
// gives the service manager's line about its exit. Everything lives in
// "$KESTOVA_FAKE_DIR": units/<unit> while a unit runs, "journal", "unit.out".
#pragma once

namespace TestSupport {

// The unit runs detached (the runner ends the tool's process group); while
// "$KESTOVA_FAKE_DIR/hold" exists it waits before the script, which it skips
// when "abandon" exists by then.
inline const char* kSystemdRunStandIn =
    "d=\"$KESTOVA_FAKE_DIR\"; for a; do s=$a; done; u=${1#--unit=}; mkdir -p \"$d/units\"; "
    ": > \"$d/units/$u\"; "
    "setsid /bin/sh -c ': > \"$1/units/$2.up\"; while [ -e \"$1/hold\" ]; do sleep 0.05; done; "
    "if [ ! -e \"$1/abandon\" ]; then /bin/sh -c \"$3\"; st=$?; "
    // The service manager's own record of the run, as its journal keeps it.
    "if [ $st = 0 ]; then m=\"Deactivated successfully.\"; "
    "else m=\"Main process exited, code=exited, status=$st/n/a\"; fi; "
    "echo \"2026-12-16T00:00:00+0000 pos systemd[1]: $2: $m\" >> \"$1/journal\"; fi; "
    "rm -f \"$1/units/$2\"' sh \"$d\" \"$u\" \"$s\" < /dev/null > \"$d/unit.out\" 2>&1 & "
    // Queued: on its own session before this tool returns and its group ends.
    "while [ ! -e \"$d/units/$u.up\" ]; do sleep 0.01; done";
// "$KESTOVA_FAKE_DIR/probe", when it exists, is what a failing is-active prints.
inline const char* kIsActiveStandIn =
    "d=\"$KESTOVA_FAKE_DIR\"; if [ -e \"$d/probe\" ]; then cat \"$d/probe\"; exit 1; fi; "
    "if [ -e \"$d/units/$2\" ]; then echo activating; else echo inactive; fi; "
    "exit 3";
inline const char* kJournalStandIn =
    "u=; while [ $# -gt 0 ]; do [ \"$1\" = -u ] && u=$2; shift; done; "
    "[ -e \"$KESTOVA_FAKE_DIR/journal\" ] && grep -F -- \"$u:\" \"$KESTOVA_FAKE_DIR/journal\"; "
    "exit 0";

}  // namespace TestSupport
