import { createApp, nextTick } from 'vue'
import App from './App.vue'
import { applyServerMessage } from './logic/dispatch'
import { createPageState } from './logic/state'
import './style.css'

const state = createPageState()

// The benchmark's own build applies messages to the state directly, without a socket between.
if (import.meta.env.MODE === 'bench') Object.assign(window, { __corvid: { state, applyServerMessage, nextTick } })

createApp(App, { state }).mount('#app')
