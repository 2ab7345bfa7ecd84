// Mistakes a page author makes, one per line. Each must stay a compile error with the code after
// its directive: the type check fails when the declarations let one through (the directive is
// then unused) or when the line fails for another reason. No import or export: this is a plain
// page script, where the page globals are in scope.

const { core, window: win, event: events } = window.__BRIDGE__
const settings = { width: 1920, height: 1080, mode: 'windowed' } as const

// @ts-expect-error TS2820 a mode outside the three
core.invoke('save_settings', { width: 1920, height: 1080, mode: 'fulscreen' })
// @ts-expect-error TS2820 a mode in the wrong case
core.invoke('save_settings', { width: 1920, height: 1080, mode: 'Windowed' })
// @ts-expect-error TS2322 the width as a string
core.invoke('save_settings', { width: '1920', height: 1080, mode: 'windowed' })
// @ts-expect-error TS2741 a missing key
core.invoke('save_settings', { width: 1920, mode: 'windowed' })
// @ts-expect-error TS2554 missing arguments
core.invoke('save_settings')
// @ts-expect-error TS2554 missing arguments of a window query
core.invoke('plugin:window|inner_size')
// @ts-expect-error TS2741 a missing label
core.invoke('plugin:window|inner_size', {})
// @ts-expect-error TS2322 a label of the wrong type
core.invoke('plugin:window|inner_size', { label: 1 })
// @ts-expect-error TS2345 a misspelt command
core.invoke('load_setting')
// @ts-expect-error TS2345 a misspelt command with arguments
core.invoke('save_setting', settings)
// @ts-expect-error TS2345 a command outside the table
core.invoke('plugin:window|set_size', { label: 'main' })
// @ts-expect-error TS2353 an extra key
core.invoke('save_settings', { width: 1920, height: 1080, mode: 'windowed', fullscreen: true })
// @ts-expect-error TS2322 arguments for a command that takes none
core.invoke('quit_app', { now: true })
// @ts-expect-error TS2322 an answer read as something it is not
core.invoke('load_settings').then((stored) => { const width: string = stored.display.width })
// @ts-expect-error TS2588 overwriting the global
__BRIDGE__ = window.__BRIDGE__
// @ts-expect-error TS2540 overwriting window.__BRIDGE__
window.__BRIDGE__ = __BRIDGE__
// @ts-expect-error TS2540 overwriting a namespace
window.__BRIDGE__.core = core
// @ts-expect-error TS2540 overwriting a namespace of the global
__BRIDGE__.window = win
// @ts-expect-error TS2540 overwriting a function of a namespace
__BRIDGE__.core.invoke = core.invoke
// @ts-expect-error TS2540 overwriting a constant of a namespace
events.BridgeEvent = __BRIDGE__.event.BridgeEvent
// @ts-expect-error TS2540 overwriting the shell's marker
window.isBridge = true
// @ts-expect-error TS2451 a page variable named like the bridge's door
let ipc = 1
// @ts-expect-error TS2451 a page function named like the shell's marker
function isBridge() {}
// @ts-expect-error TS2345 an event handler that expects the wrong payload
win.getCurrentWindow().onResized((e: Bridge.Event<string>) => console.log(e.payload))
