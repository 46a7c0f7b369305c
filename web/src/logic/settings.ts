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

export function keyPlaceholder(config: ServiceConfig | null): string {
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
