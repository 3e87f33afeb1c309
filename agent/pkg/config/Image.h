// What the agent relies on of the terminal image: its users, units, programs,
// paths and packages. None of these is part of the agent; every client that
// uses one takes it as a field with this default, except the paths, which
// reach their users through config::Paths (Paths.h).
#pragma once

#include <array>
#include <string_view>

namespace config {

// ---- Users ----

// The till user, logged in automatically by the display manager.
inline constexpr std::string_view kTillUser = "pos";
// The kiosk user, whose browser session shows the kiosk pages.
inline constexpr std::string_view kKioskUser = "kestova-kiosk";
// The till user's home, which a decommission removes.
inline constexpr std::string_view kTillHomeDir = "/home/pos";

// ---- User units of the till user ----

inline constexpr std::string_view kTillSessionTarget = "graphical-session.target";
inline constexpr std::string_view kPoSFrontendUnit = "pos-frontend.service";

// ---- System units ----

inline constexpr std::string_view kDisplayManagerUnit = "gdm.service";
inline constexpr std::string_view kEnrollmentKioskUnit = "kestova-enrollment.service";
inline constexpr std::string_view kCalibrationKioskUnit = "kestova-calibration.service";
inline constexpr std::string_view kPoSUnit = "kestova-pos.service";
inline constexpr std::string_view kCUPSUnit = "cups.service";
inline constexpr std::string_view kTeleportUnit = "teleport.service";
inline constexpr std::string_view kRustDeskUnit = "kestova-rustdesk.service";
inline constexpr std::string_view kSSHUnit = "ssh.service";
// The PoS unit of installations from before the rename.
inline constexpr std::string_view kLegacyPoSUnit = "KestovaTillora.service";
// The boot-time installer; only read, never started.
inline constexpr std::string_view kBootUpdateUnit = "kestova-boot-update.service";
// Disables phantom display connectors; only named and read, never started.
inline constexpr std::string_view kDRMOutputsUnit = "kestova-drm-outputs.service";

// ---- The PoS program ----

// Run from its directory: "install" registers kPoSUnit in kSystemUnitDir,
// "version" prints the version on the first line, "-service=stop" stops the
// service, "uninstall" removes it.
inline constexpr std::string_view kPoSDir = "/opt/kestova/pos";
inline constexpr std::string_view kPoSProgram = "KestovaPoS";
inline constexpr std::string_view kPoSArgInstall = "install";
inline constexpr std::string_view kPoSArgVersion = "version";
inline constexpr std::string_view kPoSArgStopService = "-service=stop";
inline constexpr std::string_view kPoSArgUninstall = "uninstall";
inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";

// ---- Teleport ----

// The installer script runs from standard input of this shell, with the
// version and kTeleportEdition as arguments when a version is given.
inline constexpr std::string_view kInstallerShell = "/bin/bash";
inline constexpr std::string_view kTeleportEdition = "oss";
inline constexpr std::string_view kTeleportProgram = "teleport";
inline constexpr std::string_view kTeleportConfigFile = "/etc/teleport.yaml";
// The node's data; its host id is the file "host_uuid" in it.
inline constexpr std::string_view kTeleportDataDir = "/var/lib/teleport";

// ---- RustDesk ----

inline constexpr std::string_view kRustDeskProgram = "kestova-rustdesk";  // on the search path
inline constexpr std::string_view kRustDeskArgGetID = "--get-id";
// Holds the client's configuration file "kestova-rustdesk.toml".
inline constexpr std::string_view kRustDeskConfigDir = "/root/.config/kestova-rustdesk";

// ---- CUPS ----

// The scheduler's error log, which a diagnostics bundle carries.
inline constexpr std::string_view kCUPSErrorLog = "/var/log/cups/error_log";

// ---- Till session and hardware helpers ----

inline constexpr std::string_view kPortalBackendBusName =
    "org.freedesktop.impl.portal.desktop.kestova";
inline constexpr std::string_view kPortalBackendProgram = "/usr/lib/kestova/portal-backend";
// Prints its report on standard output.
inline constexpr std::string_view kPowerDiagnosticsProgram = "/usr/lib/kestova/power-diagnostics";

// ---- Packages whose installed versions the telemetry reports ----

inline constexpr std::string_view kPoSPackage = "kestova-pos";
inline constexpr std::string_view kAgentPackage = "kestova-pos-agent";
inline constexpr std::string_view kRustDeskPackage = "kestova-rustdesk";
inline constexpr std::string_view kJREPackage = "default-jre-headless";
inline constexpr std::string_view kBasePackage = "kestova-pos-base";
inline constexpr std::string_view kGuardPackage = "kestova-pos-agent-guard";
inline constexpr std::array<std::string_view, 6> kReportedPackages = {
    kPoSPackage, kAgentPackage, kRustDeskPackage, kJREPackage, kBasePackage, kGuardPackage};

}  // namespace config
