import type { ClientMessage, ServiceConfig } from '../messages'
import type { PageState, SettingsForm } from './state'

/**
 * Opens the settings dialog. The key field always starts empty: the server only ever sends a
 * mask of its key, and an empty field on saving keeps the key in force.
 */
export function openSettings(state: PageState): void {
  state.settingsOpen = true
  const form = state.settingsForm
  form.api_key = ''
  const config = state.lastConfig
  if (config === null) return
  form.api_url = config.api_url || ''
  form.max_concurrent = config.max_concurrent || 3
}

/** While the server holds only its built-in placeholder key, the field says that none is set. */
export function keyPlaceholder(config: ServiceConfig | null, keyMissing = false): string {
  if (keyMissing) return '未设置'
  if (config === null || !config.api_key) return '输入 API Key'
  return `已设置 ${config.api_key}，留空保持不变`
}

/** The fields are sent as typed; empty text and an empty or zero number mean "keep". */
export function updateConfigMessage(form: SettingsForm): ClientMessage {
  const max = form.max_concurrent
  return {
    type: 'update_config',
    api_key: form.api_key === '' ? null : form.api_key,
    api_url: form.api_url === '' ? null : form.api_url,
    max_concurrent: typeof max === 'number' && max !== 0 && !Number.isNaN(max) ? max : null,
  }
}

export const RETYPE_KEY_TEXT = '更换服务地址时请重新输入 API Key'

/** The port a scheme implies; an address without a scheme is taken as http, as the server does. */
const DEFAULT_PORTS: Record<string, string> = { http: '80', https: '443' }

/**
 * The host and port an address names, without user information, ASCII case aside: what lies
 * between "://" (or the start) and the first "/", "?" or "#", with the scheme's port filled in
 * when none is written, so that a change of scheme alone is a change of port, as the server sees
 * it.
 */
export function addressAuthority(address: string): string {
  const schemeEnd = address.indexOf('://')
  const scheme = schemeEnd < 0 ? 'http' : address.slice(0, schemeEnd).replace(/[A-Z]/g, (c) => c.toLowerCase())
  const rest = schemeEnd < 0 ? address : address.slice(schemeEnd + 3)
  const end = rest.search(/[/?#]/)
  const written = end < 0 ? rest : rest.slice(0, end)
  const authority = written.slice(written.lastIndexOf('@') + 1).replace(/[A-Z]/g, (c) => c.toLowerCase())
  const port = /:(\d*)$/.exec(authority)
  const host = port ? authority.slice(0, port.index) : authority
  return `${host}:${port?.[1] || (DEFAULT_PORTS[scheme] ?? '')}`
}

export type SettingsSave = { send: ClientMessage } | { refuse: string }

/**
 * What saving the settings form does. The server takes a new host or port for the service only
 * together with a key, so that a changed address never receives the key in force; a form that
 * changes it with an empty key field is refused here, with the reason, instead of being sent and
 * silently kept as it was. Without a configuration yet there is nothing to compare with.
 */
export function saveSettings(form: SettingsForm, config: ServiceConfig | null): SettingsSave {
  const moves = config !== null && form.api_url !== '' && addressAuthority(form.api_url) !== addressAuthority(config.api_url)
  if (moves && form.api_key === '') return { refuse: RETYPE_KEY_TEXT }
  return { send: updateConfigMessage(form) }
}
