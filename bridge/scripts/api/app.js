// `app`: what the application is, as the shell was built.
api.app = (function () {
  const { Image } = api.image

  function getName() {
    return invoke('plugin:app|name')
  }

  function getVersion() {
    return invoke('plugin:app|version')
  }

  function getIdentifier() {
    return invoke('plugin:app|identifier')
  }

  function getBundleType() {
    return invoke('plugin:app|bundle_type')
  }

  function getBridgeVersion() {
    return invoke('plugin:app|bridge_version')
  }

  function supportsMultipleWindows() {
    return invoke('plugin:app|supports_multiple_windows')
  }

  // The rest are refused by this shell.
  function show() {
    return invoke('plugin:app|app_show')
  }

  function hide() {
    return invoke('plugin:app|app_hide')
  }

  async function defaultWindowIcon() {
    const rid = await invoke('plugin:app|default_window_icon')
    return rid === null ? null : new Image(rid)
  }

  function fetchDataStoreIdentifiers() {
    return invoke('plugin:app|fetch_data_store_identifiers')
  }

  function removeDataStore(identifier) {
    return invoke('plugin:app|remove_data_store', { identifier })
  }

  function setTheme(theme) {
    return invoke('plugin:app|set_app_theme', { theme: theme === undefined ? null : theme })
  }

  function setDockVisibility(visible) {
    return invoke('plugin:app|set_dock_visibility', { visible })
  }

  return {
    getName,
    getVersion,
    getIdentifier,
    getBundleType,
    getBridgeVersion,
    supportsMultipleWindows,
    show,
    hide,
    defaultWindowIcon,
    fetchDataStoreIdentifiers,
    removeDataStore,
    setTheme,
    setDockVisibility
  }
})()
