import { describe, expect, it } from 'vitest'
import { RETYPE_KEY_TEXT, keyPlaceholder, openSettings, saveSettings, updateConfigMessage } from '../src/logic/settings'
import { initialState } from '../src/logic/state'

describe('settings dialog', () => {
  it('opening fills the form from the last configuration and always empties the key field', () => {
    const state = initialState()
    state.settingsForm = { api_key: 'typed before', api_url: 'edited', max_concurrent: 9 }
    state.lastConfig = { api_key: '****abcd', api_url: 'http://127.0.0.1:9/x', max_concurrent: 0 }
    openSettings(state)
    expect(state.settingsOpen).toBe(true)
    expect(state.settingsForm).toEqual({ api_key: '', api_url: 'http://127.0.0.1:9/x', max_concurrent: 3 })
  })

  it('opening before any configuration keeps the form, but never a typed key', () => {
    const state = initialState()
    openSettings(state)
    expect(state.settingsForm).toEqual({ api_key: '', api_url: '', max_concurrent: 3 })
    state.settingsForm = { api_key: 'secret', api_url: 'typed', max_concurrent: 5 }
    openSettings(state)
    expect(state.settingsForm).toEqual({ api_key: '', api_url: 'typed', max_concurrent: 5 })
  })

  it.each([
    [null, false, '输入 API Key'],
    [{ api_key: '', api_url: 'u', max_concurrent: 3 }, false, '输入 API Key'],
    [{ api_key: '****abcd', api_url: 'u', max_concurrent: 3 }, false, '已设置 ****abcd，留空保持不变'],
    [{ api_key: '****', api_url: 'u', max_concurrent: 3 }, true, '未设置'],
  ])('key placeholder for %j (key missing: %s)', (config, keyMissing, expected) => {
    expect(keyPlaceholder(config, keyMissing)).toBe(expected)
  })

  it.each([
    [{ api_key: '', api_url: '', max_concurrent: '' as const }, { api_key: null, api_url: null, max_concurrent: null }],
    [{ api_key: 'k', api_url: ' u ', max_concurrent: 0 }, { api_key: 'k', api_url: ' u ', max_concurrent: null }],
    [{ api_key: '', api_url: 'u', max_concurrent: 2.5 }, { api_key: null, api_url: 'u', max_concurrent: 2.5 }],
    [{ api_key: '', api_url: 'u', max_concurrent: 50 }, { api_key: null, api_url: 'u', max_concurrent: 50 }],
  ])('saving %j', (form, fields) => {
    const message = updateConfigMessage(form)
    expect(message).toEqual({ type: 'update_config', ...fields })
    expect(Object.keys(message)).toEqual(['type', 'api_key', 'api_url', 'max_concurrent'])
  })

  describe('saving a new service address', () => {
    const current = { api_key: '****abcd', api_url: 'http://127.0.0.1:8080/v1beta/models/m:generateContent', max_concurrent: 3 }
    it.each([
      ['another host, no key', 'https://example.com', '', current, false],
      ['another port, no key', 'http://127.0.0.1:8081', '', current, false],
      ['an address without a scheme elsewhere, no key', 'example.com/v1beta', '', current, false],
      ['the same host under other user information, no key, is the same place', 'http://me@127.0.0.1:8080', '', current, true],
      ['another host with a key', 'https://example.com', 'new-key', current, true],
      ['another path on the same host and port', 'http://127.0.0.1:8080/other/', '', current, true],
      ['the same host in capitals', 'HTTP://LOCALHOST:8080', '', { ...current, api_url: 'http://localhost:8080/x' }, true],
      ['another scheme on the same host is another port, no key', 'https://localhost/x', '', { ...current, api_url: 'http://localhost/x' }, false],
      ["the scheme's own port written out is the same place", 'http://localhost:80/other', '', { ...current, api_url: 'http://localhost/x' }, true],
      ['another scheme with the same port written out is the same place', 'https://127.0.0.1:8080', '', current, true],
      ['an empty address field keeps the address', '', '', current, true],
      ['nothing to compare with before any configuration', 'https://example.com', '', null, true],
    ])('%s', (_, api_url, api_key, config, sent) => {
      const form = { api_url, api_key, max_concurrent: 4 }
      expect(saveSettings(form, config)).toEqual(sent ? { send: updateConfigMessage(form) } : { refuse: RETYPE_KEY_TEXT })
    })
  })
})
