// Callbacks, invoke and file URLs.
;(function () {
  const internals = window.__BRIDGE_INTERNALS__
  const callbacks = new Map()

  function randomId() {
    return window.crypto.getRandomValues(new Uint32Array(1))[0]
  }

  function transformCallback(callback, once = false) {
    // A second draw on a collision keeps a pending call's callback from being overwritten.
    let id = randomId()
    while (callbacks.has(id)) {
      id = randomId()
    }
    callbacks.set(id, function (data) {
      if (once) {
        unregisterCallback(id)
      }
      return callback && callback(data)
    })
    return id
  }

  function unregisterCallback(id) {
    callbacks.delete(id)
  }

  function runCallback(id, data) {
    const callback = callbacks.get(id)
    if (callback) {
      callback(data)
    } else {
      console.warn(
        `Couldn't find callback id ${id}. This can happen when the page was reloaded while a ` +
          'command was running.'
      )
    }
  }

  // Invokes made before the dispatcher exists wait here and are sent in order once it appears.
  const ipcQueue = []
  let waitingForIpc = false

  function waitForIpc() {
    if ('ipc' in internals) {
      waitingForIpc = false
      const senders = ipcQueue.splice(0)
      for (const send of senders) {
        send()
      }
    } else {
      setTimeout(waitForIpc, 50)
    }
  }

  function invoke(cmd, payload = {}, options) {
    return new Promise(function (resolve, reject) {
      const callback = transformCallback(function (result) {
        resolve(result)
        unregisterCallback(error)
      }, true)
      const error = transformCallback(function (e) {
        reject(e)
        unregisterCallback(callback)
      }, true)

      const message = { cmd, callback, error, payload, options }
      if ('ipc' in internals) {
        internals.ipc(message)
      } else {
        ipcQueue.push(function () {
          internals.ipc(message)
        })
        if (!waitingForIpc) {
          waitingForIpc = true
          setTimeout(waitForIpc, 50)
        }
      }
    })
  }

  function convertFileSrc(filePath, protocol = 'asset') {
    return protocol + '://localhost/' + encodeURIComponent(filePath)
  }

  Object.defineProperty(internals, 'convertFileSrc', { value: convertFileSrc })
  Object.defineProperty(internals, 'transformCallback', { value: transformCallback })
  Object.defineProperty(internals, 'unregisterCallback', { value: unregisterCallback })
  Object.defineProperty(internals, 'runCallback', { value: runCallback })
  Object.defineProperty(internals, 'callbacks', { value: callbacks })
  Object.defineProperty(internals, 'invoke', { value: invoke })
})()
