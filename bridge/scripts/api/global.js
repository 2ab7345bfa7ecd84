// Publishes the namespaces as the page global __BRIDGE__: read-only, frozen all the way down, so
// that no page script can swap a function that others rely on.
;(function () {
  function deepFreeze(value, seen = new Set()) {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) {
      return value
    }
    if (seen.has(value)) {
      return value
    }
    seen.add(value)
    for (const name of Reflect.ownKeys(value)) {
      const descriptor = Object.getOwnPropertyDescriptor(value, name)
      if (descriptor && 'value' in descriptor) {
        deepFreeze(descriptor.value, seen)
      }
    }
    if (typeof value === 'function' && value.prototype) {
      deepFreeze(value.prototype, seen)
    }
    return Object.freeze(value)
  }

  Object.defineProperty(window, '__BRIDGE__', { value: deepFreeze(api) })
})()
