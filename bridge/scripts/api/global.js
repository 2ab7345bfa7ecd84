// Publishes the namespaces as the page global __BRIDGE__: read-only, frozen all the way down, so
// that no page script can swap a function that others rely on.
;(function () {
  // Walks with a stack of its own rather than by recursion, and reads each object's properties in
  // one call: the walk then stays cheap enough that the engine does not compile it hot at start.
  // A function's prototype is an own property of it, so the walk reaches it with the rest.
  function deepFreeze(root) {
    const seen = new Set()
    const pending = [root]
    while (pending.length > 0) {
      const value = pending.pop()
      if (value === null || (typeof value !== 'object' && typeof value !== 'function')) {
        continue
      }
      if (seen.has(value)) {
        continue
      }
      seen.add(value)
      const descriptors = Object.getOwnPropertyDescriptors(value)
      for (const name of Reflect.ownKeys(descriptors)) {
        const descriptor = descriptors[name]
        if ('value' in descriptor) {
          pending.push(descriptor.value)
        }
      }
      Object.freeze(value)
    }
    return root
  }

  Object.defineProperty(window, '__BRIDGE__', { value: deepFreeze(api) })
})()
