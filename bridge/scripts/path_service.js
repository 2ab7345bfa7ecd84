// The path separators of this platform, for the page's path helpers.
window.__BRIDGE_INTERNALS__.plugins.path = {
  sep: __TEMPLATE_sep__,
  delimiter: __TEMPLATE_delimiter__
}
