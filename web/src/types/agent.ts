// Records of the agent's local API as the pages read them. Every key may be
// missing in a reply; readers fall back to the zero value.

export interface ServiceHealth {
  name: string
  state: string
  healthy: boolean
  n_restarts: number
  active_since: string
}

export interface VersionReport {
  kestova_release?: string
  metapackage?: string
  agent?: string
  pos?: string
  teleport?: string
  rustdesk?: string
  jre?: string
  kernel?: string
  last_apply_result?: string
  base?: string
  guard?: string
}

export interface HardwareInventory {
  cpu_model?: string
  bios_version?: string
  ram_bytes?: number
  disk_model?: string
  disk_serial?: string
  touch_device_ids?: string[] | null
}

export interface Telemetry {
  occurred_at?: string
  cpu_percent?: number
  load_1m?: number
  ram_total_bytes?: number
  ram_used_bytes?: number
  disk_total_bytes?: number
  disk_used_bytes?: number
  disk_wear_percent?: number
  temperature_c?: number
  uptime_s?: number
  time_drift_ms?: number
  time_synced?: boolean
  link_up?: boolean
  interface_name?: string
  wifi_signal_dbm?: number
  backend_reachable?: boolean
  // False before any exchange with the server ended.
  backend_known?: boolean
  dns_ok?: boolean
  smart_reallocated?: number
  smart_health?: string
  services?: ServiceHealth[] | null
  pending_updates?: string[] | null
  versions?: VersionReport
  agent_version?: string
  boot_id?: string
  agent_uptime_s?: number
  ssh_key_fingerprints?: string[] | null
  wave?: string
  hardware?: HardwareInventory
}

export interface EnrollmentStepView {
  name: string
  state: string
  last_error?: string
  progress?: { phase?: string; done_bytes?: number; total_bytes?: number }
}

export interface EnrollmentUpgradeView {
  active?: boolean
  phase?: string
  percent?: number
  done?: number
  total?: number
  detail?: string
  elapsed_s?: number
  attempts?: number
  kind?: string
}

export interface EnrollmentView {
  code?: string
  claim_url?: string
  serial?: string
  hostname?: string
  state?: string
  claimed?: boolean
  enrolled?: boolean
  backend_reachable?: boolean
  // False before any exchange with the server ended.
  backend_known?: boolean
  message?: string
  ipv4?: string
  agent_version?: string
  steps?: EnrollmentStepView[] | null
  message_code?: string
  link_up?: boolean
  state_timeline?: { seq: number; state: string }[] | null
  upgrade?: EnrollmentUpgradeView | null
}

export interface LoginReply {
  token?: string
}

export interface Printer {
  name: string
  device_uri?: string
  state?: string
  certified?: boolean
  is_default?: boolean
  transport?: string
  queued_jobs?: number
  reason?: string
  rejecting?: boolean
  state_reasons?: string[] | null
}

export interface PrinterTestPageResult {
  printer?: string
  bytes?: number
  state?: string
  queued_jobs?: number
  reason?: string
}

export interface USBEndpoint {
  address?: string
  type?: string
  direction?: string
  max_packet_size?: number
}

export interface USBInterface {
  number?: number | string
  alternate_setting?: number | string
  endpoints?: USBEndpoint[] | null
}

export interface UnknownUSBDevice {
  device: string
  vendor_id?: string
  product_id?: string
  manufacturer?: string
  product?: string
  serial?: string
  interface_class?: string
  interface_subclass?: string
  interface_protocol?: string
  endpoint?: string
  has_bulk_out?: boolean
  suggested_name?: string
  interfaces?: USBInterface[] | null
}

export interface ItemsReply<T> {
  items?: T[] | null
}

export interface NetworkInterface {
  name: string
  type?: string
  state?: string
  method?: string
  ipv4?: string
  gateway?: string
  dns?: string[] | null
}

export interface NetworkState {
  link_up?: boolean
  interface?: string
  ipv4?: string
  gateway?: string
  gateway_ipv6?: string
  dns?: string[] | null
  ssid?: string
  wifi_signal_dbm?: number
  backend_reachable?: boolean
  // False before any exchange with the server ended.
  backend_known?: boolean
  dns_ok?: boolean
  interfaces?: NetworkInterface[] | null
}

export interface WiFiNetwork {
  ssid?: string
  signal?: number
  security?: string
  in_use?: boolean
}

export interface NetworkTestReply {
  lines?: string[] | null
}

export interface JournalReply {
  lines?: string[] | null
}

export interface DiagnosticsBundle {
  id: string
  created_at?: string
  bytes?: number
  uploaded?: boolean
  local?: boolean
}

export type BackupSendState = '' | 'sending' | 'failed'

export interface BackupResult {
  id: string
  snapshot_at?: string
  bytes?: number
  uploaded?: boolean
  sent_at?: string
  send_state?: BackupSendState | string
  send_message?: string
}

export interface CalibrationRecord {
  passed?: boolean
  matrix?: number[] | null
  vid_pid?: string
  device_name?: string
  device_path?: string
  rule_path?: string
  targets?: number
  rms_error?: number
  max_error?: number
  verified?: boolean
  mode?: string
  message?: string
  calibrated_at?: string
}

export interface CalibrationTarget {
  index: number
  x: number
  y: number
}

export interface CalibrationDevice {
  path?: string
  name?: string
  vid_pid?: string
  multitouch?: boolean
  direct?: boolean
}

export interface CalibrationView {
  run_id?: string
  mode?: string
  state?: string
  source?: string
  targets?: CalibrationTarget[] | null
  current?: number
  captured?: number
  message?: string
  device?: CalibrationDevice
  started_at?: string
  deadline_at?: string
  poll_interval_ms?: number
  result_hold_ms?: number
  available?: boolean
  last?: CalibrationRecord
}

export interface IPendingPackage {
  name: string
  current_version?: string
  candidate_version?: string
  origin?: string
  security?: boolean
  downloaded?: boolean
}

export interface IUpdateOverview {
  status?: { pending?: IPendingPackage[] | null; reboot_required?: boolean; reboot_scheduled_at?: string }
  gates?: { blocked?: string; apt_lock_free?: boolean; no_transaction?: boolean; in_window?: boolean }
  maintenance_window?: string
  reboot_packages?: string[] | null
  running?: boolean
  transaction?: { unit?: string; source?: string; started_at?: string; packages?: string[] | null }
  last_apply?: { exit_code?: number; applied?: string[] | null }
  last_apply_at?: string
  wave?: string
  agent_version?: string
}
