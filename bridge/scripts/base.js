// Marks the page as running inside the shell and creates the object that the later scripts fill.
Object.defineProperty(window, 'isBridge', { value: true })

if (!window.__BRIDGE_INTERNALS__) {
  Object.defineProperty(window, '__BRIDGE_INTERNALS__', { value: { plugins: {} } })
}
