// `core`: invoke, callbacks, page channels, plugin listeners, resources and permissions.
api.core = (function () {
  const SERIALIZE_TO_IPC_FN = '__BRIDGE_TO_IPC_KEY__'

  function transformCallback(callback, once = false) {
    return internals().transformCallback(callback, once)
  }

  function convertFileSrc(filePath, protocol = 'asset') {
    return internals().convertFileSrc(filePath, protocol)
  }

  function isBridge() {
    return window.isBridge === true
  }

  // A page channel: the shell sends {message, index} and finally {end: true, index: n}.
  // Messages reach `onmessage` in index order; the callback is removed after the end message,
  // once every message before it was delivered.
  class Channel {
    #id
    #onmessage

    constructor(onmessage) {
      this.#onmessage = typeof onmessage === 'function' ? onmessage : function () {}
      const receive = createChannelReceiver(
        (message) => this.#onmessage(message),
        () => internals().unregisterCallback(this.#id)
      )
      this.#id = transformCallback(receive)
    }

    get id() {
      return this.#id
    }

    get onmessage() {
      return this.#onmessage
    }

    set onmessage(handler) {
      this.#onmessage = handler
    }

    [SERIALIZE_TO_IPC_FN]() {
      return `__CHANNEL__:${this.#id}`
    }

    toJSON() {
      return this[SERIALIZE_TO_IPC_FN]()
    }
  }

  // A page channel attached to an event of a built-in service.
  class PluginListener {
    constructor(plugin, event, channelId) {
      this.plugin = plugin
      this.event = event
      this.channelId = channelId
    }

    unregister() {
      return invoke(`plugin:${this.plugin}|remove_listener`, {
        event: this.event,
        channelId: this.channelId
      })
    }
  }

  async function addPluginListener(plugin, event, handler) {
    const channel = new Channel(handler)
    await invoke(`plugin:${plugin}|register_listener`, { event, handler: channel })
    return new PluginListener(plugin, event, channel.id)
  }

  // Something the shell holds for the page, named by a resource id.
  class Resource {
    #rid

    constructor(rid) {
      this.#rid = rid
    }

    get rid() {
      return this.#rid
    }

    close() {
      return invoke('plugin:resources|close', { rid: this.#rid })
    }
  }

  function checkPermissions(plugin) {
    return invoke(`plugin:${plugin}|check_permissions`)
  }

  function requestPermissions(plugin) {
    return invoke(`plugin:${plugin}|request_permissions`)
  }

  return {
    invoke,
    transformCallback,
    convertFileSrc,
    isBridge,
    Channel,
    PluginListener,
    addPluginListener,
    Resource,
    checkPermissions,
    requestPermissions,
    SERIALIZE_TO_IPC_FN
  }
})()
