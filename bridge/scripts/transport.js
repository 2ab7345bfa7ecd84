// Sends invoke messages to the shell: as a POST to the custom scheme while that works, and as a
// script message through window.ipc once it has failed in this page.
;(function () {
  const processIpcMessage = __TEMPLATE_process_ipc_message_fn__
  const invokeKey = __TEMPLATE_invoke_key__
  const fetchChannelDataCommand = __TEMPLATE_fetch_channel_data_command__

  const droppedResponse = 'dropped'

  let customProtocolIpcFailed = false

  function readBody(response) {
    const contentType = (response.headers.get('Content-Type') || '').split(',')[0]
    switch (contentType) {
      case 'application/json':
        return response.json()
      case 'text/plain':
        return response.text()
      default:
        return response.arrayBuffer()
    }
  }

  function requestBody(cmd, data) {
    // The channel-data fetch carries no payload; the shell reads only its header.
    if (cmd === fetchChannelDataCommand) {
      return undefined
    }
    // A plain array of byte values would otherwise be sent as its comma-joined text.
    return Array.isArray(data) ? new Uint8Array(data) : data
  }

  function sendOverCustomProtocol(message) {
    const { cmd, callback, error, payload, options } = message
    const { contentType, data } = processIpcMessage(payload)
    // The options' headers go first so that the bridge's own four always win.
    const headers = new Headers((options && options.headers) || {})
    headers.set('Content-Type', contentType)
    headers.set('Bridge-Callback', String(callback))
    headers.set('Bridge-Error', String(error))
    headers.set('Bridge-Invoke-Key', invokeKey)

    fetch('ipc://localhost/' + encodeURIComponent(cmd), {
      method: 'POST',
      body: requestBody(cmd, data),
      headers
    })
      .then(function (response) {
        const kind = response.headers.get('Bridge-Response')
        // The shell answers a request it drops at once, but that answer is no reply: neither
        // callback runs and the call stays open, as if nothing had come back.
        if (kind === droppedResponse) {
          return null
        }
        const callbackId = kind === 'ok' ? callback : error
        return readBody(response).then(function (body) {
          return { callbackId, body }
        })
      })
      // The callback runs outside the failure path: a throwing callback must not make the
      // command run a second time over the other transport.
      .then(
        function (reply) {
          if (reply !== null) {
            window.__BRIDGE_INTERNALS__.runCallback(reply.callbackId, reply.body)
          }
        },
        function (e) {
          if (!customProtocolIpcFailed) {
            console.warn(
              'IPC custom protocol failed, using the script-message interface instead:',
              e
            )
            customProtocolIpcFailed = true
          }
          sendIpcMessage(message)
        }
      )
  }

  function sendOverScriptMessage(message) {
    const { cmd, callback, error, payload, options } = message
    const record = {
      cmd,
      callback,
      error,
      payload,
      options: {
        headers: (options && options.headers) || {},
        customProtocolIpcBlocked: customProtocolIpcFailed
      },
      __BRIDGE_INVOKE_KEY__: invokeKey
    }
    window.ipc.postMessage(processIpcMessage(record).data)
  }

  function sendIpcMessage(message) {
    if (customProtocolIpcFailed) {
      sendOverScriptMessage(message)
    } else {
      sendOverCustomProtocol(message)
    }
  }

  Object.defineProperty(window.__BRIDGE_INTERNALS__, 'postMessage', { value: sendIpcMessage })
})()
