// Turns an invoke payload into a request body. Byte containers travel as raw bytes; everything
// else as JSON, where the replacer gives the types that JSON.stringify would lose a plain form.
(function () {
  function replacer(_key, value) {
    if (value instanceof Map) {
      return Object.fromEntries(value.entries())
    }
    if (value instanceof Uint8Array) {
      return Array.from(value)
    }
    if (value instanceof ArrayBuffer) {
      return Array.from(new Uint8Array(value))
    }
    if (
      value != null &&
      typeof value === 'object' &&
      typeof value.__BRIDGE_TO_IPC_KEY__ === 'function'
    ) {
      return value.__BRIDGE_TO_IPC_KEY__()
    }
    return value
  }

  return function processIpcMessage(payload) {
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload) || Array.isArray(payload)) {
      return { contentType: 'application/octet-stream', data: payload }
    }
    return { contentType: 'application/json', data: JSON.stringify(payload, replacer) }
  }
})()
