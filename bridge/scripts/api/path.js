// `path`: path text operations and the user's standard folders, as the shell sees them.
api.path = (function () {
  // The directory names that `plugin:path|resolve_directory` understands.
  const BaseDirectory = {
    Home: 'home',
    Config: 'config',
    Data: 'data',
    LocalData: 'localData',
    Cache: 'cache',
    Runtime: 'runtime',
    Desktop: 'desktop',
    Document: 'documents',
    Download: 'downloads',
    Picture: 'pictures',
    Audio: 'music',
    Video: 'videos',
    Public: 'public',
    Template: 'templates',
    Temp: 'temp',
    AppConfig: 'appConfig',
    AppData: 'appData',
    AppLocalData: 'appLocalData',
    AppCache: 'appCache',
    AppLog: 'appLog'
  }

  function separators() {
    const plugins = window.__BRIDGE_INTERNALS__ && window.__BRIDGE_INTERNALS__.plugins
    return (plugins && plugins.path) || { sep: '/', delimiter: ':' }
  }

  function sep() {
    return separators().sep
  }

  function delimiter() {
    return separators().delimiter
  }

  function basename(path, ext) {
    return invoke('plugin:path|basename', ext === undefined ? { path } : { path, ext })
  }

  function dirname(path) {
    return invoke('plugin:path|dirname', { path })
  }

  function extname(path) {
    return invoke('plugin:path|extname', { path })
  }

  function isAbsolute(path) {
    return invoke('plugin:path|is_absolute', { path })
  }

  function join(...paths) {
    return invoke('plugin:path|join', { paths })
  }

  function normalize(path) {
    return invoke('plugin:path|normalize', { path })
  }

  function resolve(...paths) {
    return invoke('plugin:path|resolve', { paths })
  }

  function directory(name) {
    return function () {
      return invoke('plugin:path|resolve_directory', { directory: name })
    }
  }

  return {
    BaseDirectory,
    sep,
    delimiter,
    basename,
    dirname,
    extname,
    isAbsolute,
    join,
    normalize,
    resolve,
    homeDir: directory(BaseDirectory.Home),
    configDir: directory(BaseDirectory.Config),
    dataDir: directory(BaseDirectory.Data),
    localDataDir: directory(BaseDirectory.LocalData),
    cacheDir: directory(BaseDirectory.Cache),
    runtimeDir: directory(BaseDirectory.Runtime),
    desktopDir: directory(BaseDirectory.Desktop),
    documentDir: directory(BaseDirectory.Document),
    downloadDir: directory(BaseDirectory.Download),
    pictureDir: directory(BaseDirectory.Picture),
    audioDir: directory(BaseDirectory.Audio),
    videoDir: directory(BaseDirectory.Video),
    publicDir: directory(BaseDirectory.Public),
    templateDir: directory(BaseDirectory.Template),
    tempDir: directory(BaseDirectory.Temp),
    appConfigDir: directory(BaseDirectory.AppConfig),
    appDataDir: directory(BaseDirectory.AppData),
    appLocalDataDir: directory(BaseDirectory.AppLocalData),
    appCacheDir: directory(BaseDirectory.AppCache),
    appLogDir: directory(BaseDirectory.AppLog)
  }
})()
