// Sends invoke messages to the shell: as a POST to the custom scheme while that works, and as a
// script message once it has failed in this page.
//
// The invoke key must not reach any script of the page, and a request that carries it must never
// have a body other than text or bytes (the shell cannot read every kind of body safely). So the
// engine functions used below are taken now, at document start, before any script of the page
// has run, and the key only ever sits in objects without a prototype that no page code sees.
;(function () {
  'use strict'
  const processIpcMessage = __TEMPLATE_process_ipc_message_fn__
  const invokeKey = __TEMPLATE_invoke_key__
  const fetchChannelDataCommand = __TEMPLATE_fetch_channel_data_command__

  const apply = Reflect.apply
  const createObject = Object.create
  const nativeFetch = window.fetch
  const NativeHeaders = window.Headers
  const headersForEach = NativeHeaders.prototype.forEach
  const stringify = JSON.stringify
  const isArray = Array.isArray
  const isView = ArrayBuffer.isView
  const NativeUint8Array = Uint8Array
  const arrayBufferByteLength = Object.getOwnPropertyDescriptor(
    ArrayBuffer.prototype,
    'byteLength'
  ).get
  const encode = encodeURIComponent
  const stringSlice = String.prototype.slice
  const handler = window.webkit.messageHandlers.ipc
  const postToHandler = handler.postMessage
  const bridgeHeaderNames = ['content-type', 'bridge-callback', 'bridge-error', 'bridge-invoke-key']

  const droppedResponse = 'dropped'

  let customProtocolIpcFailed = false

  function isArrayBuffer(value) {
    try {
      apply(arrayBufferByteLength, value, [])
      return true
    } catch (e) {
      return false
    }
  }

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

  // The serialised payload as what fetch may send: JSON text, or bytes in an ArrayBuffer or a
  // view. Whatever else the serialiser was made to give is sent as its JSON text.
  function requestBody(cmd, payload) {
    // The channel-data fetch carries no payload; the shell reads only its header.
    if (cmd === fetchChannelDataCommand) {
      return { contentType: 'application/json', body: undefined }
    }
    const { data } = processIpcMessage(payload)
    if (typeof data === 'string') {
      return { contentType: 'application/json', body: data }
    }
    if (isArrayBuffer(data) || isView(data)) {
      return { contentType: 'application/octet-stream', body: data }
    }
    // A plain array of byte values would otherwise be sent as its comma-joined text.
    if (isArray(data)) {
      return { contentType: 'application/octet-stream', body: new NativeUint8Array(data) }
    }
    return { contentType: 'application/json', body: stringify(data) }
  }

  // The options' headers go first so that the bridge's own four always win.
  function requestHeaders(options, contentType, callback, error) {
    const record = createObject(null)
    const given = options && options.headers
    if (given) {
      apply(headersForEach, new NativeHeaders(given), [
        function (value, name) {
          record[name] = value
        }
      ])
      for (let i = 0; i < bridgeHeaderNames.length; i++) {
        delete record[bridgeHeaderNames[i]]
      }
    }
    record['Content-Type'] = contentType
    record['Bridge-Callback'] = '' + callback
    record['Bridge-Error'] = '' + error
    record['Bridge-Invoke-Key'] = invokeKey
    return record
  }

  function sendOverCustomProtocol(message) {
    const { cmd, callback, error, payload, options } = message
    const { contentType, body } = requestBody(cmd, payload)
    const init = createObject(null)
    init.method = 'POST'
    init.body = body
    init.headers = requestHeaders(options, contentType, callback, error)

    apply(nativeFetch, window, ['ipc://localhost/' + encode(cmd), init])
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

  // The record's text is put together here, so that the serialiser (and any page code it runs
  // for the payload) never sees the object that holds the key.
  function sendOverScriptMessage(message) {
    const { cmd, callback, error, payload, options } = message
    const wrapper = createObject(null)
    wrapper.payload = payload
    let payloadText = processIpcMessage(wrapper).data
    if (typeof payloadText !== 'string') {
      payloadText = stringify(wrapper)
    }
    const optionsRecord = createObject(null)
    optionsRecord.headers = (options && options.headers) || {}
    optionsRecord.customProtocolIpcBlocked = customProtocolIpcFailed
    const inner = apply(stringSlice, payloadText, [1, -1])
    const text =
      '{"cmd":' +
      stringify('' + cmd) +
      ',"callback":' +
      stringify(+callback) +
      ',"error":' +
      stringify(+error) +
      (inner === '' ? '' : ',' + inner) +
      ',"options":' +
      stringify(optionsRecord) +
      ',"__BRIDGE_INVOKE_KEY__":' +
      stringify(invokeKey) +
      '}'
    apply(postToHandler, handler, [text])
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
